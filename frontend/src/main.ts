// Entry of the page: installs the bridge, tells native it is ready, and runs
// the start-up of the chart workspace with the chart on the stage.

import './styles/app.css';
import { bridge } from './bridge';
import { eventClient } from './bridge/commands';
import { PRODUCT_NAME } from './app/identity';
import { createAiPanel, type AiPanel } from './app/ai_panel';
import { createTaskServices, type TaskServices } from './app/tasks';
import { startApplication } from './app/startup';
import { createChartView } from './chart/chart_view';
import { ChartController } from './chart/controller';
import { browserScheduler } from './chart/scheduler';

const pageBridge = bridge();
pageBridge.announceReady().catch((reason: unknown) => {
  console.warn('bridge.ready_failed', { reason: String((reason as { code?: unknown })?.code ?? reason) });
});

document.title = PRODUCT_NAME;
const root = document.getElementById('app');
if (root !== null) {
  let chart: ChartController | null = null;
  let ai: AiPanel | null = null;
  let tasks: TaskServices | null = null;
  void startApplication(root, pageBridge, {
    createChart: (workspace) => {
      const { doc, state, catalog } = workspace;
      const surface = createChartView(doc.getElementById('chart')!, state.theme, state.locale);
      chart = new ChartController(
        {
          doc,
          commands: workspace.commands,
          state,
          storage: workspace.storage,
          toast: (text) => workspace.toast.show(text),
          provider: (id) => catalog.current.providerById.get(id),
          providerEnabled: (id) => catalog.current.enabledProviderIds.has(id),
          enterNoProviderState: () => workspace.enterNoProviderState(),
          leaveNoProviderState: () => workspace.leaveNoProviderState(),
        },
        surface,
        browserScheduler(),
        // A new selection ends what the capability tools knew of the chart.
        { capability: { invalidate: () => ai?.invalidate(), isCurrent: () => true } },
      );
      chart.wire();
    },
    openInstrument: (_workspace, instrument, resolution, adjustment, options) =>
      chart?.openInstrument(instrument, resolution, adjustment, options) ?? Promise.resolve(),
    manualRefresh: () => chart?.manualRefresh() ?? Promise.resolve(),
    cancelChartWork: () => chart?.clear(),
    registerRealtime: (workspace) => chart?.realtime.register(eventClient(workspace.bridge)) ?? Promise.resolve(),
    startPolling: (workspace) => {
      const doc = workspace.doc;
      if (chart !== null) chart.polling.hidden = doc.visibilityState === 'hidden';
      doc.addEventListener('visibilitychange', () => chart?.polling.visibilityChanged(doc.visibilityState === 'hidden'));
    },
    createPanels: (workspace) => {
      tasks = createTaskServices(workspace);
      ai = createAiPanel(workspace, { task: tasks.definitions() });
      tasks.attach(ai.host);
    },
    initializePanels: () => tasks?.initialize() ?? Promise.resolve(),
    closables: () => [...(tasks?.closables() ?? []), ...(ai === null ? [] : [ai])],
  });
}
