// Where the page plugs the indicator system into the chart: the engine is
// built when the chart is created (start-up step 10) and its instances are
// restored in the start-up function (step 13). The chart hands its bar
// changes to `engine.bars` and its realtime order flow to `engine.orderFlow`.

import type { IChartApi, ISeriesApi, SeriesType, Time } from 'lightweight-charts';
import type { Adjustment, Bar } from '../bridge/commands';
import { checkIndicatorInputs } from '../capabilities/indicators/inputs_check';
import { format } from '../i18n/messages';
import { createIndicatorHosts, type IndicatorHosts } from '../features/indicator_management/hosts';
import { IndicatorManagement, type SeriesMarks } from '../features/indicator_management/management';
import { IndicatorManagementView } from '../features/indicator_management/view';
import type { ChartKind } from '../indicators/contributions';
import { IndicatorEngine, type HistoryReply, type SelectionInstrument } from '../indicators/engine';
import { userIndicatorHistory } from '../indicators/history_service';
import { indicatorMessages } from '../indicators/messages';
import { registerModules, type DefinitionModule } from '../indicators/registry';
import { applyTestSwitch } from '../indicators/test_switch';
import type { InstrumentRow } from '../market/instruments';
import { NativeWorkspaceStore } from '../workspace/native_store';
import { currentChartContext } from './ai_panel';
import type { Workspace } from './startup';

/** Further trusted definition modules compiled into the page (none yet). */
const DEFINITION_MODULES: readonly DefinitionModule[] = [];

export interface IndicatorChart {
  chart: IChartApi;
  mainSeries(): ISeriesApi<SeriesType, Time>;
  styledSeries(): readonly ISeriesApi<SeriesType, Time>[];
  volumeSeries(): ISeriesApi<SeriesType, Time>;
  /** The chart type the main series shows. */
  chartKind(): ChartKind;
  fetchHistoryShared(instrument: InstrumentRow, resolution: string, adjustment: Adjustment, count: number, generation: number): Promise<{ seriesKind: string; bars: Bar[] }>;
}

// The picker, dialogs, legend, library and user instances of each engine,
// and the operations the capability tools call on them.
const managements = new WeakMap<IndicatorEngine, IndicatorManagement>();
const views = new WeakMap<IndicatorEngine, IndicatorManagementView>();
const hosts = new WeakMap<IndicatorEngine, IndicatorHosts>();

/** The indicator hosts of the capability tool families (readers, changes, library and test). */
export function indicatorHosts(engine: IndicatorEngine): IndicatorHosts {
  return hosts.get(engine)!;
}

export function createIndicators(workspace: Workspace, chart: IndicatorChart): IndicatorEngine {
  const { doc, state, catalog } = workspace;
  const toast = (text: string) => workspace.toast.show(text);
  const management = new IndicatorManagement({
    storage: workspace.storage,
    native: new NativeWorkspaceStore(workspace.bridge.closedBy === null ? workspace.commands : null),
    toast,
    locale: state.locale,
    history: userIndicatorHistory({
      instruments: () => catalog.current.instrumentList,
      provider: (id) => catalog.current.providerById.get(id),
      fetchHistoryShared: (instrument, resolution, adjustment, count, generation) =>
        chart.fetchHistoryShared(instrument as InstrumentRow, resolution, adjustment as Adjustment, count, generation),
      generation: () => state.selectionGeneration.current,
    }),
    seriesKind: () => state.seriesKind,
    volumeSeries: () => chart.volumeSeries(),
    chartReady: () =>
      state.seriesKind === 'ohlcv' && state.chartBars.length > 0 && state.displayedGeneration === state.selectionGeneration.current,
  });
  const engine = new IndicatorEngine(
    {
      chart: chart.chart,
      container: doc.getElementById('chart'),
      mainSeries: () => chart.mainSeries(),
      styledSeries: () => chart.styledSeries(),
      chartKind: () => chart.chartKind(),
      bars: () => state.chartBars,
      selection: () =>
        state.currentInstrument.providerId === 'none'
          ? null
          : {
              instrument: state.currentInstrument,
              resolution: state.currentResolution,
              adjustment: state.currentAdjustment,
              seriesKind: state.seriesKind,
            },
      theme: () => state.theme,
      locale: () => state.locale,
      tooltip: doc.getElementById('indicator-marker-tooltip'),
    },
    {
      fetchHistoryShared: (instrument: SelectionInstrument, resolution, adjustment, count, generation): Promise<HistoryReply> =>
        chart.fetchHistoryShared(instrument as InstrumentRow, resolution, adjustment as Adjustment, count, generation),
      generation: state.selectionGeneration,
      provider: (id) => catalog.current.providerById.get(id),
      toast,
    },
    management.plugins(),
  );
  management.attach(engine, () => state.theme);
  management.wirePointer(chart.chart, () => chart.mainSeries());
  const indicatorHosts = createIndicatorHosts({
    management,
    storage: workspace.storage,
    displayed: () => state.displayedGeneration === state.selectionGeneration.current,
    currentContext: () => currentChartContext(workspace),
    checkInputs: checkIndicatorInputs,
  });
  const view = new IndicatorManagementView(management, {
    doc,
    toast,
    onChartResize: (layout) => chart.chart.timeScale().subscribeSizeChange(layout),
    changes: { context: () => currentChartContext(workspace), prepare: (change, session) => indicatorHosts.prepareIndicator(change, session) },
  });
  managements.set(engine, management);
  views.set(engine, view);
  hosts.set(engine, indicatorHosts);
  return engine;
}

/**
 * The chart preferences keep the volume overlay's and the built-ins' marks;
 * the object manager re-renders after every indicator or volume change.
 */
export function bindChartControls(engine: IndicatorEngine, marks: SeriesMarks, renderObjects: () => void): void {
  managements.get(engine)?.bindSeriesMarks(marks);
  const view = views.get(engine);
  if (view !== undefined) view.onObjectsChanged = renderObjects;
}

/** The object manager's volume and indicator sections. */
export function indicatorObjectRows(engine: IndicatorEngine): HTMLElement[] {
  return views.get(engine)?.objectRows() ?? [];
}

/** Start-up step 13.2 and 13.4: definition modules, then the instances. */
export async function restoreIndicators(workspace: Workspace, engine: IndicatorEngine): Promise<void> {
  const failures = registerModules(engine.registry, DEFINITION_MODULES);
  if (failures.length > 0) workspace.toast.show(format(indicatorMessages.modulesFailed, { count: failures.length }));
  const view = workspace.doc.defaultView;
  if (view !== null) applyTestSwitch(view, engine.runtime, () => engine.instancesChanged());
  await managements.get(engine)?.restore();
}
