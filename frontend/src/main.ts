// Entry of the page: installs the bridge, tells native it is ready, and runs
// the start-up of the chart workspace with the chart on the stage.

import './styles/app.css';
import { bridge } from './bridge';
import { PRODUCT_NAME } from './app/identity';
import { createAiPanel, type AiPanel } from './app/ai_panel';
import { startApplication } from './app/startup';
import { createChartView, type ChartView } from './chart/chart_view';

const pageBridge = bridge();
pageBridge.announceReady().catch((reason: unknown) => {
  console.warn('bridge.ready_failed', { reason: String((reason as { code?: unknown })?.code ?? reason) });
});

document.title = PRODUCT_NAME;
const root = document.getElementById('app');
if (root !== null) {
  let view: ChartView | null = null;
  let ai: AiPanel | null = null;
  void startApplication(root, pageBridge, {
    createChart: (workspace) => {
      const container = workspace.doc.getElementById('chart');
      if (container !== null) view = createChartView(container, workspace.state.theme);
    },
    createPanels: (workspace) => {
      ai = createAiPanel(workspace);
    },
    openChart: () => {
      ai?.invalidate();
      view?.clear();
    },
    closables: () => (ai === null ? [] : [ai]),
    cancelChartWork: () => view?.clear(),
  });
}
