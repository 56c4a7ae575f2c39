// The drawings of the chart workspace, put together over the chart view:
// the line-tools layer, the journal-backed drawing session, the rail and
// properties panel, markers, the object manager and the chart image.

import type { ChartView } from '../../chart/chart_view';
import { DrawingJournal } from '../../chart/drawings/journal';
import { DRAWING_TOOL_TYPES, drawingScopeKey, type KeyValueStore } from '../../chart/drawings/store';
import { createLineTools, type LineTools } from '../../chart/line-tools/line_tools';
import type { Bar } from '../../bridge/commands';
import { isPrimaryListing, type InstrumentRow } from '../../market/instruments';
import { copyChartImage, saveChartImage, type ImageHost } from './image';
import { ChartMarkers } from './markers';
import { DrawingObjectRows } from './manager';
import { drawingMessages as m } from './messages';
import { DrawingSession } from './session';
import { DrawingToolbar } from './toolbar';
import { translateText, type Locale } from '../../i18n/translate';

export interface DrawingsState {
  currentInstrument: InstrumentRow;
  currentResolution: string;
  currentAdjustment: string;
  seriesKind: string;
  chartBars: Bar[];
  displayedGeneration: number;
  selectionGeneration: { readonly current: number };
  readonly locale: Locale;
}

export interface DrawingsEnv {
  doc: Document;
  view: ChartView;
  storage: KeyValueStore;
  state: DrawingsState;
  lookup(): ReadonlyMap<string, InstrumentRow>;
  toast(text: string): void;
  /** Rebuilds the object manager panel. */
  renderObjects(): void;
}

/** What the AI drawing host is given of the workspace. */
export interface DrawingHostEnvironment {
  scope(): string;
  ready(): boolean;
  locked(): boolean;
  priceStep(): number;
  roundPrice(price: number, step: number): number;
  attachments: LineTools['attachments'];
  journal: DrawingJournal;
  plugin: Pick<LineTools, 'getLineToolByID' | 'removeLineToolsById' | 'createOrUpdateLineTool' | 'setLineToolPoints'>;
  save(text: string): void;
  captureUi(): () => void;
  changed(): void;
}

export interface Drawings {
  /** Before the chart shows another scope: saves the changed drawings of this one. */
  leaveScope(): void;
  /** After bars were written: loads the scope's drawings when needed and redraws the markers. */
  barsWritten(): void;
  /** The main series changed with the chart type: drawings and markers move onto it. */
  mainSeriesChanged(): void;
  /** The page-wide Escape step. */
  escape(): void;
  /** The object manager's markers and drawings rows. */
  objectRows(): HTMLElement[];
  /** Saves the drawings on screen (a chart navigation is about to switch). */
  saveDrawings(): void;
  /** A drawing is being placed. */
  placing(): boolean;
  host: DrawingHostEnvironment;
  /** Whether a drawing is being placed on the chart. */
  placing(): boolean;
  /** The AI drawing host's writing flag: while it is set the workspace records no changes of its own. */
  bindMutating(mutating: () => boolean): void;
}

function decimals(step: number): number {
  const text = String(step);
  const exponent = /e-(\d+)$/.exec(text);
  if (exponent !== null) return Number(exponent[1]);
  return text.includes('.') ? text.split('.')[1]!.length : 0;
}

export function roundPrice(price: number, step: number): number {
  if (!Number.isFinite(price) || !(step > 0)) return price;
  const inverse = 1 / step;
  return Number((Math.round(price * inverse) / inverse).toFixed(decimals(step)));
}

export function createDrawings(env: DrawingsEnv): Drawings {
  const { doc, view, state } = env;
  const tools = createLineTools(view.chart, view.series);
  tools.setTimeFormatter((time) => view.formatTime(time));
  const journal = new DrawingJournal(env.storage, DRAWING_TOOL_TYPES);
  const instrument = () => state.currentInstrument;
  const scope = () => drawingScopeKey(instrument().symbol, state.currentAdjustment, instrument().providerId);
  const legacyScope = () => (isPrimaryListing(env.lookup(), instrument()) ? drawingScopeKey(instrument().symbol, state.currentAdjustment) : null);
  const banner = (text: string) => {
    const element = doc.getElementById('chart-error');
    if (element === null) return;
    element.textContent = text;
    element.hidden = false;
  };
  let manager: DrawingObjectRows | null = null;
  let aiMutating: () => boolean = () => false;
  let toolbar: DrawingToolbar | null = null;
  const session = new DrawingSession({
    tools,
    journal,
    scope,
    legacyScope,
    mutating: () => aiMutating(),
    banner,
    refresh: () => manager?.render(),
    closeProperties: () => toolbar?.closeProperties(),
  });
  const barTimes = () => state.chartBars.map((bar) => bar.time);
  const markers = new ChartMarkers({
    doc,
    storage: env.storage,
    series: () => view.mainSeries(),
    scope: () => `${scope()}|${state.currentResolution}`,
    legacyScope: () => {
      const legacy = legacyScope();
      return legacy === null ? null : `${legacy}|${state.currentResolution}`;
    },
    barTimes,
    formatTime: (time) => view.formatTime(time),
    toast: env.toast,
    cancelDrawing: () => toolbar?.cancel(true),
    drawingActive: () => toolbar?.creating != null,
    changed: () => manager?.render(),
    onChartClick: (handler) => view.chart.subscribeClick((param) => handler(typeof param.time === 'number' ? param.time : null)),
  });
  toolbar = new DrawingToolbar({
    doc,
    chart: view.chart,
    tools,
    session,
    endMarkerMode: () => markers.endMode(),
    markerButton: () => markers.button,
    translate: (text) => translateText(text, state.locale),
  });
  const bar = toolbar;
  const rows = new DrawingObjectRows({
    doc,
    tools,
    session,
    markers,
    goTo: (time) => {
      const times = barTimes();
      if (times.length === 0) return;
      let nearest = 0;
      times.forEach((t, i) => {
        if (Math.abs(t - time) < Math.abs(times[nearest]! - time)) nearest = i;
      });
      const range = view.chart.timeScale().getVisibleLogicalRange();
      const half = range === null ? 60 : (range.to - range.from) / 2;
      view.chart.timeScale().setVisibleLogicalRange({ from: nearest - half, to: nearest + half });
    },
    formatTime: (time) => view.formatTime(time),
    updateUndoButtons: () => bar.updateUndoButtons(),
    renderPanel: () => env.renderObjects(),
  });
  manager = rows;
  const image: ImageHost = {
    doc,
    screenshot: () => view.chart.takeScreenshot(true, true),
    instrumentCode: () => instrument().code,
    resolution: () => state.currentResolution,
    toast: env.toast,
  };
  const closeCapture = () => {
    const menu = doc.getElementById('chart-capture-menu') as HTMLDetailsElement | null;
    if (menu !== null) menu.open = false;
  };
  doc.getElementById('save-chart')?.addEventListener('click', () => {
    closeCapture();
    void saveChartImage(image);
  });
  doc.getElementById('copy-chart')?.addEventListener('click', () => {
    closeCapture();
    void copyChartImage(image);
  });

  // Drawings and markers sit on the shown main series: the others are hidden
  // and draw no primitives. A probability history switches to the line
  // series without a chart type change, so a bar write checks as well.
  const followMainSeries = () => tools.moveToSeries(view.mainSeries());

  return {
    leaveScope() {
      bar.cancel(true);
      session.leave();
    },
    barsWritten() {
      followMainSeries();
      session.ensureLoaded();
      markers.draw();
      rows.render();
    },
    mainSeriesChanged() {
      followMainSeries();
      markers.draw();
    },
    escape() {
      markers.closeEditor();
      bar.escape();
    },
    objectRows: () => rows.rows(),
    saveDrawings: () => session.saveLoaded(),
    placing: () => tools.placingId() !== null,
    bindMutating(mutating) {
      aiMutating = mutating;
    },
    host: {
      scope,
      ready: () =>
        session.loadedScope === scope() && !session.restoring && !tools.pointerHeld() && tools.placingId() === null &&
        state.displayedGeneration === state.selectionGeneration.current,
      locked: () => bar.locked,
      priceStep: () => {
        const format = view.mainSeries().options().priceFormat as { minMove?: number };
        return typeof format.minMove === 'number' && format.minMove > 0 ? format.minMove : 0.01;
      },
      roundPrice,
      attachments: tools.attachments,
      journal,
      plugin: tools,
      save: (text) => session.save(text),
      captureUi: () => session.captureUi(),
      changed: () => session.changed(),
    },
  };
}
