// Entry of the page: installs the bridge, tells native it is ready, and runs
// the start-up of the chart workspace with the chart on the stage.

import './styles/app.css';
import { bridge } from './bridge';
import { PRODUCT_NAME } from './app/identity';
import { startApplication } from './app/startup';
import { createChartView, type ChartView } from './chart/chart_view';
import { createIndicators, restoreIndicators } from './app/indicators';
import type { IndicatorEngine } from './indicators/engine';

const pageBridge = bridge();
pageBridge.announceReady().catch((reason: unknown) => {
  console.warn('bridge.ready_failed', { reason: String((reason as { code?: unknown })?.code ?? reason) });
});

document.title = PRODUCT_NAME;
const root = document.getElementById('app');
if (root !== null) {
  let view: ChartView | null = null;
  let indicators: IndicatorEngine | null = null;
  void startApplication(root, pageBridge, {
    createChart: (workspace) => {
      const container = workspace.doc.getElementById('chart');
      if (container === null) return;
      const chartView = createChartView(container, workspace.state.theme);
      view = chartView;
      // Indicators: until the chart view's shared history request lands, one plain request per load.
      indicators = createIndicators(workspace, {
        chart: chartView.chart,
        mainSeries: () => chartView.series,
        fetchHistoryShared: (instrument, resolution, adjustment, count, generation) =>
          workspace.commands.call('get_history_bars', {
            symbol: instrument.symbol,
            providerId: instrument.providerId,
            kind: instrument.kind,
            resolution,
            adjustment,
            count,
            includeQuote: false,
            requestIncarnation: workspace.state.incarnationBase + generation,
          }),
      });
    },
    restoreIndicators: async (workspace) => {
      if (indicators !== null) await restoreIndicators(workspace, indicators);
    },
    openChart: () => view?.clear(),
    cancelChartWork: () => view?.clear(),
  });
}
