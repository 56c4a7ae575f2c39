// Entry of the page: installs the bridge, tells native it is ready, and runs
// the start-up of the chart workspace with the chart on the stage.

import './styles/app.css';
import { bridge } from './bridge';
import { eventClient } from './bridge/commands';
import { PRODUCT_NAME } from './app/identity';
import { createAiPanel, currentChartContext, type AiPanel } from './app/ai_panel';
import { workspaceHosts } from './app/workspace_hosts';
import { sameChartContext, type ChartContext } from './contracts/tools';
import { createTaskServices, type TaskServices } from './app/tasks';
import { startApplication } from './app/startup';
import { bindChartControls, createIndicators, indicatorHosts, indicatorObjectRows, restoreIndicators } from './app/indicators';
import { createChartView, type ChartSurface } from './chart/chart_view';
import { ChartController } from './chart/controller';
import { browserScheduler } from './chart/scheduler';
import { openUrl } from './bridge/framework';
import { closeToolbarMenus } from './shell/widget_bar';
import { ChartControls } from './features/chart_controls/controls';
import { MarketPanel } from './features/market_panel/panel';
import { ObjectManager } from './features/object_manager/panel';
import type { IndicatorEngine } from './indicators/engine';
import { createDrawings, type Drawings } from './features/drawings';
import { createDrawingFamily, type DrawingFamily } from './app/drawing_tools';

const pageBridge = bridge();
pageBridge.announceReady().catch((reason: unknown) => {
  console.warn('bridge.ready_failed', { reason: String((reason as { code?: unknown })?.code ?? reason) });
});

document.title = PRODUCT_NAME;
const root = document.getElementById('app');
if (root !== null) {
  let chart: ChartController | null = null;
  let surface: ChartSurface | null = null;
  let ai: AiPanel | null = null;
  let controls: ChartControls | null = null;
  let marketPanel: MarketPanel | null = null;
  let objectManager: ObjectManager | null = null;
  let indicators: IndicatorEngine | null = null;
  let drawings: Drawings | null = null;
  let tasks: TaskServices | null = null;
  let drawingFamily: DrawingFamily | null = null;
  void startApplication(root, pageBridge, {
    createChart: (workspace) => {
      const { doc, state, catalog } = workspace;
      const view = createChartView(doc.getElementById('chart')!, state.theme, state.locale);
      view.applyLook(workspace.chartSettings.look());
      surface = view;
      const engine = createIndicators(workspace, {
        chart: view.chart,
        mainSeries: () => view.mainSeries(),
        styledSeries: () => view.styledSeries(),
        volumeSeries: () => view.volume,
        chartKind: () => chart?.style ?? 'candles',
        fetchHistoryShared: (...request) => chart!.fetchHistoryShared(...request),
      });
      indicators = engine;
      const lookup = () => catalog.current.instrumentLookup;
      const chartDrawings = createDrawings({
        doc,
        view,
        storage: workspace.storage,
        state,
        lookup,
        toast: (text) => workspace.toast.show(text),
        renderObjects: () => objectManager?.render(),
      });
      drawings = chartDrawings;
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
          displayTimeZone: (instrument) => workspace.chartSettings.displayTimeZone(instrument),
          translate: workspace.translate,
          volumeLegendAllowed: () => workspace.chartSettings.settings.volumeLegendVisible,
        },
        view,
        browserScheduler(),
        {
          indicators: engine.bars,
          orderFlow: engine.orderFlow,
          mainSeriesChanged: () => {
            chartDrawings.mainSeriesChanged();
            engine.chartHost.rebindCurrentMainSeries();
            engine.contributions.chartKindChanged();
          },
          // A new selection ends what the capability tools knew of the chart.
          capability: {
            invalidate: () => {
              ai?.invalidate();
              drawingFamily?.host.resetTransient();
            },
            isCurrent: (expected) => sameChartContext(expected as ChartContext, currentChartContext(workspace)),
          },
          changeDrawingScope: () => chartDrawings.leaveScope(),
          redrawMarkers: () => chartDrawings.barsWritten(),
        },
      );
      chart.wire();
      const opened = chart;
      const panel = new MarketPanel(doc, opened, {
        toast: (text) => workspace.toast.show(text),
        openUrl: (url) => openUrl(workspace.bridge, url),
        remember: (row) => catalog.remember(row),
        open: (row) => void workspace.openInstrument(row, state.currentResolution, 'none'),
      });
      const chartControls = new ChartControls(doc, opened, {
        storage: workspace.storage,
        toast: (text) => workspace.toast.show(text),
        lookup: () => catalog.current.instrumentLookup,
        closeMenus: () => {
          closeToolbarMenus(doc);
          for (const menu of doc.querySelectorAll<HTMLDetailsElement>('details.drawing-tool-menu')) menu.open = false;
        },
        priceLinesChanged: () => objects.render(),
        volumeChanged: () => {
          opened.updateLegend();
          objects.render();
        },
      });
      controls = chartControls;
      bindChartControls(engine, chartControls, () => objects.render());
      const objects = new ObjectManager(doc, {
        mainLabel: () => chartControls.mainSeriesLabel(),
        mainVisible: () => chartControls.mainVisible,
        toggleMain: () => chartControls.toggleMainSeries(),
        priceLines: () => chartControls.priceLineRows(),
        seriesRows: () => indicatorObjectRows(engine),
        moreRows: () => chartDrawings.objectRows(),
      });
      opened.ext.panels = panel;
      opened.ext.redrawPriceLines = () => chartControls.drawPriceLines();
      opened.ext.historyDisplayed = (changed) => {
        chartControls.historyDisplayed(changed);
        objects.render();
      };
      panel.build();
      chartControls.wire();
      marketPanel = panel;
      objectManager = objects;
    },
    widgetTabOpened: (_workspace, tab) => {
      if (tab === 'market-data') marketPanel?.renderMarketPanel();
      else if (tab === 'data-window') chart?.legend.dataWindowOpened();
      else if (tab === 'drawing-manager') objectManager?.render();
    },
    restoreIndicators: async (workspace) => {
      if (indicators !== null) await restoreIndicators(workspace, indicators);
    },
    openInstrument: (_workspace, instrument, resolution, adjustment, options) =>
      chart?.openInstrument(instrument, resolution, adjustment, options) ?? Promise.resolve(),
    manualRefresh: () => chart?.manualRefresh() ?? Promise.resolve(),
    applyChartLook: (_workspace, look) => {
      surface?.applyLook(look);
      indicators?.runtime.setTheme(look.theme);
    },
    displayTimeZoneChanged: () => chart?.refreshTimeFormat(),
    previousCloseLine: () => controls?.previousCloseLine ?? null,
    cancelChartWork: () => chart?.clear(),
    registerRealtime: (workspace) => chart?.realtime.register(eventClient(workspace.bridge)) ?? Promise.resolve(),
    startPolling: (workspace) => {
      const doc = workspace.doc;
      if (chart !== null) chart.polling.hidden = doc.visibilityState === 'hidden';
      doc.addEventListener('visibilitychange', () => chart?.polling.visibilityChanged(doc.visibilityState === 'hidden'));
    },
    createPanels: (workspace) => {
      tasks = createTaskServices(workspace);
      const hosts = workspaceHosts(workspace, { chart: chart!, indicators: indicatorHosts(indicators!), drawings: drawings! });
      drawingFamily = drawings !== null ? createDrawingFamily(workspace, drawings) : null;
      ai = createAiPanel(workspace, hosts, {
        task: tasks.definitions(),
        result: tasks.resultDefinitions(),
        ...(drawingFamily !== null ? { drawing: drawingFamily.tools } : {}),
      });
      tasks.attach(ai);
    },
    savePreferences: () => controls?.save(),
    initializePanels: () => tasks?.initialize() ?? Promise.resolve(),
    closables: () => [...(tasks?.closables() ?? []), ...(ai === null ? [] : [ai])],
    pageEscape: () => drawings?.escape(),
  });
}
