// The page's indicator set: trusted instances (the engine's runtime) and
// user instances (library records run in the sandbox), their display order,
// the saved instance list, the user indicator library and the failure
// records the legend offers to copy for repair.
//
// Main thread only. Library changes run one at a time (`busy`); an import
// that was committed stays committed when only adding it to the chart
// fails. Saving is skipped until the start-up restore finished.

import { CapabilityError } from '../../contracts/tools/errors';
import { format } from '../../i18n/messages';
import type { Locale } from '../../i18n/translate';
import type { IndicatorEngine, IndicatorPlugins } from '../../indicators/engine';
import { localizedText } from '../../indicators/input_form';
import {
  NativeUserIndicatorStore,
  UserIndicatorLibrary,
  UserIndicatorLibraryError,
  readIndicatorFile,
  type ImportPreview,
  type LibraryRecord,
  type UserIndicatorRecordStore,
} from '../../indicators/library';
import type { IChartApi, ISeriesApi, MouseEventParams, SeriesType, Time } from 'lightweight-charts';
import { PointerTracker, UserIndicatorController } from '../../indicators/output_applier';
import {
  INDICATOR_INSTANCES_KEY,
  loadIndicatorInstances,
  nextInstanceId,
  resolveUserEntries,
  saveIndicatorInstances,
  type InstanceEntry,
  type OverlayItem,
} from '../../indicators/saved_instances';
import { preflightUserIndicator, type PreflightResult } from '../../indicators/preflight';
import {
  dataRequestsOf,
  dataSnapshot,
  rawWindowOf,
  resolveUserInputs,
  UserIndicatorDataUnavailableError,
  UserIndicatorManager,
  type HistoryService,
  type UserIndicatorContext,
} from '../../indicators/user_instances';
import { USER_INDICATOR_LIMITS as L } from '../../workers/indicator/limits';
import type { BarsEvent as WorkerBarsEvent, IndicatorBar, ValidationResult } from '../../workers/indicator/protocol';
import type { ExecutionWorker } from '../../workers/indicator/supervisor';
import type { NativeWorkspaceStore } from '../../workspace/native_store';
import { managementMessages as m } from './messages';

export interface FailureRecord {
  phase: string;
  code: string;
  failureDetail: string;
  logs?: Array<{ phase: string; message: string }>;
}

/** One indicator as the picker and the legend show it. */
export interface IndicatorEntry {
  id: string;
  name: string;
  runtimeKind: 'trusted' | 'user';
  inputs: Readonly<Record<string, unknown>>;
  indicatorVersion: number;
  description: string;
  author: string;
}

/** One instance on the chart, trusted or user. */
export interface InstanceView {
  instanceId: string;
  indicatorId: string;
  runtimeKind: 'trusted' | 'user';
  inputs: Readonly<Record<string, unknown>>;
  visible: boolean;
  running: boolean;
  failed: boolean;
}

/**
 * The chart preferences' marks of the volume overlay and the built-in
 * indicators' default instances (active, hidden), saved with those
 * preferences.
 */
export interface SeriesMarks {
  volumeActive(): boolean;
  volumeShown(): boolean;
  toggleVolume(): void;
  setVolumeHidden(hidden: boolean): void;
  /** "visible": active and not hidden; "hidden": active and hidden; "off": neither. */
  markBuiltin(short: string, mark: 'visible' | 'hidden' | 'off'): void;
  /** The built-ins' short names marked active and hidden (volume left out). */
  builtinMarks(): { active: readonly string[]; hidden: readonly string[] };
  /** Both mark lists as they stand (volume included), for a rollback. */
  marksSnapshot(): MarksSnapshot;
  /** Puts a snapshot back exactly (the saved preferences read as before) and saves. */
  restoreMarks(snapshot: MarksSnapshot): void;
  /** The stacking order of "volume", "ma", "ema" and "boll" on the main pane. */
  mainSeriesOrder(): readonly string[];
  /** Stores a new main series order (the same four ids) and saves. */
  setMainSeriesOrder(order: readonly string[]): void;
}

export interface MarksSnapshot {
  active: readonly string[];
  hidden: readonly string[];
}

/** The built-ins whose default instance carries a mark, by id. */
const MARKED_BUILTINS: Readonly<Record<string, string>> = {
  'builtin.ma': 'ma',
  'builtin.ema': 'ema',
  'builtin.boll': 'boll',
  'builtin.macd': 'macd',
  'builtin.rsi': 'rsi',
};

/** The short name of a built-in's default instance ("ma" of "builtin.ma"), else null. */
export function builtinShortName(instance: { instanceId: string; indicatorId: string }): string | null {
  const short = MARKED_BUILTINS[instance.indicatorId];
  return short !== undefined && instance.instanceId === short ? short : null;
}

/** One pane as the legend places it: its top and height in pixels. */
export interface PaneFrame {
  top: number;
  height: number;
}

export interface ManagementDeps {
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void; removeItem(key: string): void };
  native: NativeWorkspaceStore;
  toast(text: string): void;
  locale: Locale;
  /** The chart's series kind ("ohlcv" or "probability"); every picker entry is off on probability charts. */
  seriesKind?: () => string;
  /** The chart shows the OHLCV bars of its current selection (adding from the import dialog needs them). */
  chartReady?: () => boolean;
  /** Legacy chart settings: the active and hidden built-in short names. */
  legacy?: { active: readonly string[]; hidden: readonly string[] };
  /** The user indicators' execution workers (default: the packaged worker). */
  workerFactory?: () => ExecutionWorker;
  /** The library's store (default: the native list over the browser database). */
  libraryStore?: UserIndicatorRecordStore;
  /** Source validation (default: the validator worker). */
  validator?: (source: string) => Promise<ValidationResult>;
  /** The extra history of data requests (none: indicators with data requests see no data). */
  history?: HistoryService;
  /** The chart's volume histogram, stacked with the built-ins by the main series order. */
  volumeSeries?: () => ISeriesApi<SeriesType, Time> | null;
}

/** The series order of the first overlay: the chart's five main series come first. */
const STACK_FROM = 5;

// Refusals of a window that names a symbol which leave it unavailable to the test run instead of refusing the test.
const UNAVAILABLE_REASONS = new Set(['provider_mismatch', 'symbol_unavailable', 'series_kind_unavailable', 'kind_mismatch', 'history_unavailable']);

// Library errors read "{code}：{message}" (a full-width colon, which the
// English rendering turns into ": ").
const errorText = (error: unknown): string => {
  if (error instanceof UserIndicatorLibraryError) return `${error.code}\uff1a${error.message}`;
  return error instanceof Error ? error.message : String(error);
};

export class IndicatorManagement {
  readonly #deps: ManagementDeps;
  #engine: IndicatorEngine | null = null;
  #manager: UserIndicatorManager | null = null;
  #controller: UserIndicatorController | null = null;
  library: UserIndicatorLibrary | null = null;
  readonly records = new Map<string, LibraryRecord>();
  /** Stored entries that failed their check and have an id to remove them by (they block every install). */
  corruptIds: string[] = [];
  readonly failures = new Map<string, FailureRecord>();
  displayOrder: string[] = [];
  #unresolved: unknown[] = [];
  #restored = false;
  busy = false;
  /** Rises with every change of the instance set and every rollback; the change operations compare it. */
  revision = 0;
  /** Redraws the legend and the picker list; set by the view. */
  onChange: () => void = () => {};
  #marks: SeriesMarks | null = null;

  constructor(deps: ManagementDeps) {
    this.#deps = deps;
  }

  /** Whether the start-up restore has finished. */
  get restored(): boolean {
    return this.#restored;
  }

  get locale(): Locale {
    return this.#deps.locale;
  }

  /** The engine's plug-in points: user instances, the legend and saving. */
  plugins(): IndicatorPlugins {
    const toContext = (selection: Parameters<NonNullable<IndicatorPlugins['userIndicators']>['setContext']>[0]): UserIndicatorContext => ({
      instrument: selection.symbol,
      selection: {
        symbol: String(selection.symbol.symbol),
        resolution: selection.resolution,
        adjustment: selection.adjustment,
        seriesKind: selection.seriesKind,
        marketKind: selection.marketKind,
        providerId: selection.providerId,
      },
      theme: this.#engineTheme(),
    });
    return {
      userIndicators: {
        running: () => this.#manager?.list().some((instance) => instance.running) ?? false,
        setContext: (selection, event) => this.#manager?.setContext(toContext(selection), event as unknown as WorkerBarsEvent),
        update: (event) => this.#manager?.update(event as unknown as WorkerBarsEvent),
        pushDepth: (depth) => this.#manager?.pushDepth(depth as never),
        pushTrades: (batch) => this.#manager?.pushTrades(batch as never),
        pushMarketStatus: (status) => this.#manager?.pushMarketStatus(status as never),
      },
      legend: { redraw: () => this.onChange() },
      seriesOrder: { refresh: () => this.applySeriesOrder(), instanceOrder: () => this.displayOrder },
      saving: { save: () => this.save() },
    };
  }

  #theme = 'dark';
  #engineTheme(): string {
    return this.#theme;
  }

  attach(engine: IndicatorEngine, theme: () => string): void {
    this.#engine = engine;
    this.#theme = theme();
    const controller = new UserIndicatorController(engine.chartHost, {
      mainSeriesHost: engine.contributions,
      ...(this.#deps.workerFactory === undefined ? {} : { workerFactory: this.#deps.workerFactory }),
      onFailure: (failure) => {
        console.error('user_indicator.runtime.error', {
          instanceId: failure.instanceId,
          phase: failure.phase,
          code: failure.code,
          message: failure.message,
        });
        this.failures.set(failure.instanceId, {
          phase: failure.phase,
          code: failure.code,
          failureDetail: failure.message.slice(0, L.textFieldChars),
          ...(failure.logs === undefined ? {} : { logs: failure.logs.map((log) => ({ phase: log.phase, message: log.message })) }),
        });
        this.#deps.toast(format(m.runFailed, { code: failure.code }));
        this.onChange();
      },
      // A user instance's panes exist once its first output is applied: the legend follows them.
      onBound: () => {
        this.applySeriesOrder();
        this.onChange();
      },
    });
    this.#controller = controller;
    this.#manager = new UserIndicatorManager(controller, this.#deps.history === undefined ? {} : { history: this.#deps.history });
  }

  /** Chart pointer activity becomes hover, leave and click events of the user indicator that owns the shape. */
  wirePointer(chart: IChartApi, mainSeries: () => ISeriesApi<SeriesType, Time>): void {
    const tracker = new PointerTracker((instanceId, event) => this.#manager?.pointer(instanceId, event));
    // The pane first: a point is in the coordinates of the pane it fell in, and only the main pane has main-series prices.
    const hit = (param: MouseEventParams<Time>) => {
      if (param.point === undefined || this.#controller === null) return { found: null, price: null };
      const time = typeof param.time === 'number' ? param.time : null;
      const paneIndex = param.paneIndex ?? 0;
      const price = paneIndex === 0 ? mainSeries().coordinateToPrice(param.point.y) : null;
      return {
        found: this.#controller.hitTest(time, param.point.x, param.point.y, paneIndex),
        price: typeof price === 'number' && Number.isFinite(price) ? price : null,
      };
    };
    chart.subscribeCrosshairMove((param) => {
      const { found, price } = hit(param);
      tracker.move(found, price);
    });
    chart.subscribeClick((param) => {
      const { found, price } = hit(param);
      tracker.click(found, price);
    });
  }

  /** Start-up: the saved list, the library, then every instance. */
  async restore(): Promise<void> {
    const engine = this.#engine!;
    // Without a saved list the built-ins marked in the chart preferences come back.
    const legacy = this.#deps.legacy ?? this.#marks?.builtinMarks() ?? { active: [], hidden: [] };
    const saved = loadIndicatorInstances(this.#deps.storage, engine.registry, legacy.active, legacy.hidden);
    let instances = saved.instances;
    this.#unresolved = saved.unresolvedEntries;
    try {
      const library = new UserIndicatorLibrary(this.#deps.libraryStore ?? new NativeUserIndicatorStore(this.#deps.native), {
        trustedIndicatorIds: engine.registry.list().map((definition) => definition.id),
        ...(this.#deps.validator === undefined ? {} : { validator: this.#deps.validator }),
      });
      const scan = await library.scan();
      for (const record of scan.records) this.records.set(record.id, record);
      this.corruptIds = corruptIdsOf(scan.corruptEntries);
      if (scan.corruptEntries.length > 0) {
        console.warn('user_indicator.library.corrupt_entries', { count: scan.corruptEntries.length });
        // Those with an id are offered for deletion in the picker.
        this.#deps.toast(format(m.corruptEntries, { n: scan.corruptEntries.length }));
      }
      const resolved = resolveUserEntries(
        this.#unresolved,
        scan.records,
        instances.map((entry) => entry.instanceId),
      );
      this.#unresolved = resolved.unresolvedEntries;
      instances = [...instances, ...resolved.instances].sort((a, b) => a.menuOrder - b.menuOrder);
      this.library = library;
    } catch (error) {
      console.error('user_indicator.library.bootstrap_failed', { error: String(error) });
      this.#deps.toast(m.libraryBootstrapFailed);
    }
    const overlayIds = saved.mainOverlayOrder.flatMap((item: OverlayItem) => (item.type === 'indicator' ? [item.instanceId] : []));
    this.displayOrder = [...overlayIds.filter((id) => instances.some((entry) => entry.instanceId === id))];
    for (const entry of instances) if (!this.displayOrder.includes(entry.instanceId)) this.displayOrder.push(entry.instanceId);
    // The marks follow what is restored, not what the preferences said before.
    for (const short of Object.values(MARKED_BUILTINS)) this.#marks?.markBuiltin(short, 'off');
    let failed = 0;
    for (const entry of instances) {
      try {
        engine.chartHost.restorePaneStates(entry.instanceId, entry.panes);
        this.#start(entry);
        this.#mark(entry, entry.visible ? 'visible' : 'hidden');
      } catch {
        failed += 1;
        console.warn('indicator.restore_failed', { instanceId: entry.instanceId });
        this.#forget(entry.instanceId, entry.runtimeKind === 'user');
        this.#unresolved.push(entry);
        this.displayOrder = this.displayOrder.filter((id) => id !== entry.instanceId);
      }
    }
    if (failed > 0) this.#deps.toast(format(m.restoreFailed, { n: failed }));
    this.#restored = true;
    engine.applyPaneOrder();
    this.applySeriesOrder();
    this.save();
    this.onChange();
  }

  #start(entry: InstanceEntry): void {
    if (entry.runtimeKind === 'user') {
      const record = this.records.get(entry.indicatorId);
      if (record === undefined || record.sourceHash !== entry.sourceHash || record.indicatorVersion !== entry.indicatorVersion) {
        throw new Error('user indicator source unavailable');
      }
      this.#manager!.add({ ...entry, sourceHash: entry.sourceHash! }, record);
    } else {
      // The saved version lets the definition migrate inputs stored by an older one.
      this.#engine!.runtime.add({
        instanceId: entry.instanceId,
        indicatorId: entry.indicatorId,
        indicatorVersion: entry.indicatorVersion,
        inputs: entry.inputs,
        visible: entry.visible,
      });
    }
  }

  #forget(instanceId: string, user: boolean): void {
    try {
      if (user) this.#manager!.remove(instanceId);
      else this.#engine!.runtime.remove(instanceId);
    } catch {
      console.warn('indicator.restore_cleanup_failed', { instanceId });
    }
  }

  /** Trusted definitions and library records, in picker order. */
  indicators(): IndicatorEntry[] {
    const locale = this.#deps.locale;
    const trusted = (this.#engine?.registry.list() ?? []).map((definition) => ({
      id: definition.id,
      name: localizedText(definition.name, locale),
      runtimeKind: 'trusted' as const,
      inputs: definition.inputs as Readonly<Record<string, unknown>>,
      indicatorVersion: definition.indicatorVersion,
      description: definition.description === undefined ? '' : localizedText(definition.description, locale),
      author: definition.author ?? '',
    }));
    const user = [...this.records.values()].map((record) => ({
      id: record.id,
      name: localizedText(record.manifest.name, locale),
      runtimeKind: 'user' as const,
      inputs: record.manifest.inputs,
      indicatorVersion: record.indicatorVersion,
      description: record.manifest.description === undefined ? '' : localizedText(record.manifest.description, locale),
      author: record.manifest.author ?? '',
    }));
    return [...trusted, ...user];
  }

  instances(): InstanceView[] {
    const trusted = (this.#engine?.runtime.list() ?? []).map((summary) => ({ ...summary, runtimeKind: 'trusted' as const }));
    const user = (this.#manager?.list() ?? []).map((state) => ({
      instanceId: state.instanceId,
      indicatorId: state.indicatorId,
      runtimeKind: 'user' as const,
      inputs: state.inputs,
      visible: state.visible,
      running: state.running,
      failed: state.failed || this.failures.has(state.instanceId),
    }));
    const all = [...trusted, ...user];
    const rank = (id: string) => {
      const index = this.displayOrder.indexOf(id);
      return index < 0 ? Number.MAX_SAFE_INTEGER : index;
    };
    return all.sort((a, b) => rank(a.instanceId) - rank(b.instanceId));
  }

  isApplicable(entry: IndicatorEntry): boolean {
    if (entry.runtimeKind === 'trusted') return this.#engine?.runtime.isApplicable(entry.id) ?? false;
    const record = this.records.get(entry.id);
    return record !== undefined && (this.#manager?.isLibraryRecordApplicable(record) ?? false);
  }

  chartReady(): boolean {
    return this.#deps.chartReady?.() ?? true;
  }

  probabilityChart(): boolean {
    return this.#deps.seriesKind?.() === 'probability';
  }

  /** The id of an indicator's default (first) instance: "ma" for "builtin.ma", "{id}:1" otherwise. */
  defaultInstanceId(indicatorId: string): string {
    return nextInstanceId(indicatorId, new Set());
  }

  /** The id the next instance of `indicatorId` takes (ids of unresolved entries stay reserved). */
  freeInstanceId(indicatorId: string): string {
    const taken = new Set(this.instances().map((instance) => instance.instanceId));
    for (const entry of this.#unresolved) {
      const id = (entry as { instanceId?: unknown }).instanceId;
      if (typeof id === 'string') taken.add(id);
    }
    return nextInstanceId(indicatorId, taken);
  }

  /** Adds a new instance with `inputs`; answers its id. */
  addInstance(indicatorId: string, inputs: Record<string, unknown>): string {
    const instanceId = this.freeInstanceId(indicatorId);
    const record = this.records.get(indicatorId);
    if (record !== undefined) {
      this.#manager!.add(
        { instanceId, indicatorId, sourceHash: record.sourceHash, indicatorVersion: record.indicatorVersion, inputs, visible: true },
        record,
      );
    } else if (this.#engine!.registry.has(indicatorId)) {
      this.#engine!.runtime.add({ instanceId, indicatorId, inputs, visible: true });
      this.#mark({ instanceId, indicatorId }, 'visible');
    } else {
      throw new Error(m.sourceMissing);
    }
    this.displayOrder.push(instanceId);
    this.#changed();
    return instanceId;
  }

  /** The chart preferences' marks; until bound, marks are not kept. */
  bindSeriesMarks(marks: SeriesMarks): void {
    this.#marks = marks;
  }

  #mark(instance: { instanceId: string; indicatorId: string }, mark: 'visible' | 'hidden' | 'off'): void {
    const short = builtinShortName(instance);
    if (short !== null) this.#marks?.markBuiltin(short, mark);
  }

  /** The chart preferences' marks now (null until bound), for a rollback. */
  marksSnapshot(): MarksSnapshot | null {
    return this.#marks?.marksSnapshot() ?? null;
  }

  restoreMarks(snapshot: MarksSnapshot | null): void {
    if (snapshot !== null) this.#marks?.restoreMarks(snapshot);
  }

  volumeActive(): boolean {
    return this.#marks?.volumeActive() ?? false;
  }

  /** The volume overlay on or off (no busy guard: it is not an indicator operation). */
  toggleVolume(): void {
    this.#marks?.toggleVolume();
    this.onChange();
  }

  volumeShown(): boolean {
    return this.#marks?.volumeShown() ?? false;
  }

  setVolumeHidden(hidden: boolean): void {
    this.#marks?.setVolumeHidden(hidden);
    this.onChange();
  }

  /** A built-in's default instance on (added when missing, visible) or off (removed). */
  toggleBuiltin(short: string, on: boolean): void {
    this.#refuseWhileBusy();
    const indicatorId = `builtin.${short}`;
    if (MARKED_BUILTINS[indicatorId] !== short) throw new Error(`unknown built-in ${short}`);
    const existing = this.instances().find((instance) => instance.instanceId === short);
    if (on) {
      if (existing === undefined) {
        this.#engine!.runtime.add({ instanceId: short, indicatorId, inputs: {}, visible: true });
        this.displayOrder.push(short);
      } else if (!existing.visible) {
        this.#engine!.runtime.setVisible(short, true);
      }
      this.#marks?.markBuiltin(short, 'visible');
    } else {
      if (existing !== undefined) this.#engine!.runtime.remove(short);
      this.displayOrder = this.displayOrder.filter((id) => id !== short);
      this.#marks?.markBuiltin(short, 'off');
    }
    this.#changed();
  }

  /** Swaps an instance with its neighbour in the display order (`-1` up, `1` down); ignored at the ends. */
  moveInstance(instanceId: string, step: -1 | 1): void {
    this.#refuseWhileBusy();
    const order = this.instances().map((instance) => instance.instanceId);
    const from = order.indexOf(instanceId);
    const to = from + step;
    if (from < 0 || to < 0 || to >= order.length) return;
    [order[from], order[to]] = [order[to]!, order[from]!];
    this.displayOrder = order;
    this.#changed();
  }

  /** The active main series ("volume" and the built-ins marked active) in the main series order. */
  activeMainSeries(): string[] {
    const active = new Set(this.#marks?.builtinMarks().active ?? []);
    if (this.volumeActive()) active.add('volume');
    return (this.#marks?.mainSeriesOrder() ?? []).filter((id) => active.has(id));
  }

  /**
   * Swaps a main series with its neighbour among the active ones (`-1` up,
   * `1` down; ignored at the ends) and stacks the series again. No busy
   * guard: it changes only the chart preferences.
   */
  moveMainSeries(id: string, step: -1 | 1): void {
    const active = this.activeMainSeries();
    const from = active.indexOf(id);
    const to = from + step;
    if (this.#marks === null || from < 0 || to < 0 || to >= active.length) return;
    const order = [...this.#marks.mainSeriesOrder()];
    const a = order.indexOf(active[from]!);
    const b = order.indexOf(active[to]!);
    [order[a], order[b]] = [order[b]!, order[a]!];
    this.#marks.setMainSeriesOrder(order);
    this.applySeriesOrder();
    this.onChange();
  }

  /**
   * Stacks the main pane's overlays above the five main series: every
   * instance's series in display order, and the volume histogram where the
   * main series order puts it among the default "ma", "ema" and "boll"
   * instances (directly above the last of them it follows, else at the
   * bottom). Panes keep their series in the same order. A series already in
   * place is left alone: this runs on every bars event.
   */
  applySeriesOrder(): void {
    const engine = this.#engine;
    if (engine === null) return;
    const groups = this.instances().map((instance) => ({ id: instance.instanceId, series: engine.chartHost.series(instance.instanceId) }));
    const volume = this.#deps.volumeSeries?.() ?? null;
    const main = this.#marks?.mainSeriesOrder() ?? [];
    const at = main.indexOf('volume');
    // Directly above the last default built-in the main series order puts below the volume; else at the bottom.
    const slot = groups.reduce((last, group, i) => {
      const place = main.indexOf(group.id);
      return place >= 0 && place < at ? i + 1 : last;
    }, 0);
    const stack: Array<Pick<ISeriesApi<SeriesType, Time>, 'seriesOrder' | 'setSeriesOrder' | 'getPane'>> = [];
    groups.forEach((group, i) => {
      if (i === slot && volume !== null) stack.push(volume);
      stack.push(...group.series);
    });
    if (volume !== null && slot >= groups.length) stack.push(volume);
    // Orders count within each pane: the main pane's overlays above its main series, a lower pane's from its first.
    const next = new Map<number, number>();
    for (const series of stack) {
      const pane = series.getPane().paneIndex();
      const order = next.get(pane) ?? (pane === 0 ? STACK_FROM : 0);
      next.set(pane, order + 1);
      if (series.seriesOrder() !== order) series.setSeriesOrder(order);
    }
  }

  #refuseWhileBusy(): void {
    if (this.busy) throw new CapabilityError('busy');
  }

  /** The panes an instance draws on (the main pane, 0, when none). */
  legendPanes(instanceId: string): number[] {
    const targets = this.#engine?.chartHost.visualPaneTargets(instanceId) ?? [];
    const panes = [...new Set(targets.map((target) => target.paneIndex))];
    return panes.length > 0 ? panes : [0];
  }

  /** The chart's panes from the top, as the overlays lay them out. */
  paneFrames(): PaneFrame[] {
    return this.#engine?.chartHost.paneFrames() ?? [];
  }

  updateInputs(instance: InstanceView, inputs: Record<string, unknown>): void {
    if (instance.runtimeKind === 'user') this.#manager!.updateInputs(instance.instanceId, inputs);
    else this.#engine!.runtime.updateInputs(instance.instanceId, inputs);
    this.#changed();
  }

  setVisible(instance: InstanceView, visible: boolean): void {
    this.#refuseWhileBusy();
    if (instance.runtimeKind === 'user') this.#manager!.setVisible(instance.instanceId, visible);
    else {
      this.#engine!.runtime.setVisible(instance.instanceId, visible);
      this.#mark(instance, visible ? 'visible' : 'hidden');
    }
    this.#changed();
  }

  retry(instance: InstanceView): void {
    if (instance.runtimeKind === 'user') {
      this.failures.delete(instance.instanceId);
      this.#manager!.retry(instance.instanceId);
    } else {
      this.#engine!.runtime.retry(instance.instanceId);
    }
    this.#changed();
  }

  removeInstance(instance: InstanceView): void {
    this.#refuseWhileBusy();
    if (instance.runtimeKind === 'user') {
      this.#manager!.remove(instance.instanceId);
      this.failures.delete(instance.instanceId);
    } else {
      this.#engine!.runtime.remove(instance.instanceId);
      this.#mark(instance, 'off');
    }
    this.displayOrder = this.displayOrder.filter((id) => id !== instance.instanceId);
    this.#changed();
  }

  /**
   * Deletes the stored entries of a corrupt record's id and reads the
   * library again; a valid record of the same id (a duplicate was the
   * corrupt one) is written back, so its instances keep their source.
   */
  async removeCorrupt(id: string): Promise<void> {
    const library = this.library;
    if (library === null || !this.#restored) throw new CapabilityError('data_not_ready');
    if (this.busy) throw new CapabilityError('busy');
    this.busy = true;
    try {
      const kept = this.records.get(id) ?? null;
      await library.removeCorrupt({ id });
      if (kept !== null) await library.replaceExact(id, null, kept);
      const scan = await library.scan();
      this.records.clear();
      for (const record of scan.records) this.records.set(record.id, record);
      this.corruptIds = corruptIdsOf(scan.corruptEntries);
    } finally {
      this.busy = false;
    }
    this.onChange();
  }

  async preview(file: File): Promise<ImportPreview> {
    if (this.library === null) throw new Error(m.libraryNotReady);
    const bytes = await readIndicatorFile(file);
    return this.library.prepareImport(file.name, bytes);
  }

  /**
   * A library change (install a preview, or remove `indicatorId` without
   * one) in prepare, commit and rollback steps. Prepare changes nothing;
   * commit runs while no other change does and, with `applyToChart` and a new
   * record, waits until the indicator's instances are ready; rollback puts
   * the stored record and the saved instance list back exactly; dispose ends
   * the running mark and must follow commit or rollback at once.
   */
  async prepareChange(
    preview: ImportPreview | null,
    indicatorId: string,
    applyToChart: boolean,
    checkpoint: () => void,
  ): Promise<LibraryChange> {
    const library = this.library;
    if (library === null || !this.#restored) throw new CapabilityError('data_not_ready');
    if (this.busy) throw new CapabilityError('busy');
    const stored = await library.get(indicatorId);
    checkpoint();
    if (preview === null && stored === null) throw new CapabilityError('field_unavailable');
    if (preview !== null && preview.existingSourceHash !== (stored?.sourceHash ?? null)) throw new CapabilityError('state_conflict');
    const savedText = this.#deps.storage.getItem(INDICATOR_INSTANCES_KEY);
    const savedUnresolved = [...this.#unresolved];
    const savedOrder = [...this.displayOrder];
    let committed = false;
    let running = false;
    return {
      result: {
        indicatorId,
        indicatorVersion: preview?.manifest.indicatorVersion ?? stored!.indicatorVersion,
        state: preview === null ? 'removed' : 'installed',
      },
      commit: async () => {
        checkpoint();
        if (this.busy) throw new CapabilityError('busy');
        this.busy = running = true;
        committed = true;
        if (preview !== null) {
          const { record } = await library.install(preview, { replace: preview.disposition === 'replace' });
          this.records.set(record.id, record);
          if (applyToChart && stored !== null && stored.sourceHash !== record.sourceHash) this.#rebind(stored, record);
          if (applyToChart) this.#resolvePending();
          this.#changed();
          if (applyToChart) await this.#waitUntilReady(record.id, checkpoint);
        } else {
          await library.replaceExact(indicatorId, stored!.sourceHash, null);
          this.#unbind(indicatorId, stored!);
          this.#changed();
        }
      },
      rollback: async () => {
        if (!committed) return;
        const current = this.records.get(indicatorId) ?? null;
        await library.replaceExact(indicatorId, current?.sourceHash ?? null, stored);
        for (const instance of this.instances().filter((view) => view.runtimeKind === 'user' && view.indicatorId === indicatorId)) {
          this.#manager!.remove(instance.instanceId);
          this.failures.delete(instance.instanceId);
        }
        if (stored === null) this.records.delete(indicatorId);
        else this.records.set(indicatorId, stored);
        this.#unresolved = savedUnresolved;
        this.displayOrder = savedOrder.filter((id) => this.instances().some((view) => view.instanceId === id));
        if (savedText === null) this.#deps.storage.removeItem(INDICATOR_INSTANCES_KEY);
        else this.#deps.storage.setItem(INDICATOR_INSTANCES_KEY, savedText);
        const previous = loadIndicatorInstances(this.#deps.storage, { get: () => undefined });
        const back = resolveUserEntries(
          previous.unresolvedEntries.filter((raw) => (raw as { indicatorId?: unknown }).indicatorId === indicatorId),
          stored === null ? [] : [stored],
          this.instances().map((view) => view.instanceId),
        );
        for (const entry of back.instances) {
          this.#engine!.chartHost.restorePaneStates(entry.instanceId, entry.panes);
          this.#start(entry);
        }
        this.displayOrder = savedOrder.filter((id) => this.instances().some((view) => view.instanceId === id));
        this.#engine?.applyPaneOrder();
        this.applySeriesOrder();
        this.revision += 1;
        this.onChange();
      },
      dispose: () => {
        if (running) this.busy = running = false;
      },
    };
  }

  /**
   * Runs a previewed source once against the chart's current bars in a
   * private worker (inputs at their defaults, its data windows loaded as for
   * an instance), for the authoring tools. `checkpoint` throws once the
   * chart the test is about has gone; it runs after every fetch.
   */
  async test(preview: ImportPreview, signal: AbortSignal, checkpoint: () => void = () => {}): Promise<PreflightResult> {
    const current = this.#manager?.current() ?? null;
    if (current === null || current.event.bars.length === 0) throw new CapabilityError('data_not_ready');
    const { context, event } = current;
    if (context.selection.seriesKind !== 'ohlcv' || context.selection.marketKind === 'prediction') {
      throw new CapabilityError('data_not_ready');
    }
    const supports = preview.manifest.supports as { marketKinds?: readonly string[]; requires?: { depth?: boolean; trades?: readonly string[] } };
    if (supports.marketKinds !== undefined && !supports.marketKinds.includes(context.selection.marketKind)) {
      throw new CapabilityError('field_unavailable');
    }
    const inputs = { ...resolveUserInputs(preview.manifest.inputs, {}) };
    const { data, dataStatus } = await this.#testData(preview, context, event.bars, checkpoint);
    return preflightUserIndicator(
      preview.source,
      inputs,
      { instanceId: '', instrument: context.instrument, selection: context.selection, theme: context.theme, data, dataStatus },
      event.bars,
      signal,
      this.#deps.workerFactory,
      { depth: supports.requires?.depth === true, trades: supports.requires?.trades ?? [] },
    );
  }

  /** The draft's data windows: ready snapshots, and unavailable states for named symbols the host could not serve. */
  async #testData(preview: ImportPreview, context: UserIndicatorContext, bars: readonly IndicatorBar[], checkpoint: () => void) {
    const data: Record<string, unknown> = {};
    const dataStatus: Record<string, unknown> = {};
    const requests = dataRequestsOf(preview);
    const history = this.#deps.history;
    if (requests.length > 0 && history === undefined) throw new CapabilityError('field_unavailable');
    await Promise.all(
      requests.map(async (request) => {
        const adjustment = request.adjustment === 'current' ? context.selection.adjustment : request.adjustment;
        try {
          const window = rawWindowOf(await history!(context, { ...request, adjustment }), request, context);
          checkpoint();
          data[request.key] = dataSnapshot(request, window, adjustment, bars, Date.now());
          dataStatus[request.key] = { state: 'ready' };
        } catch (error) {
          if (!(error instanceof UserIndicatorDataUnavailableError)) throw error;
          checkpoint();
          if (request.symbol === undefined || !UNAVAILABLE_REASONS.has(error.reason)) throw new CapabilityError('field_unavailable');
          dataStatus[request.key] = { state: 'unavailable', reason: error.reason };
        }
      }),
    );
    checkpoint();
    return { data, dataStatus };
  }

  async #waitUntilReady(indicatorId: string, checkpoint: () => void): Promise<void> {
    await waitUntilReady(
      () =>
        (this.#manager?.list() ?? [])
          .filter((state) => state.indicatorId === indicatorId)
          .map((state) => ({ ...state, failed: state.failed || this.failures.has(state.instanceId) })),
      checkpoint,
    );
  }

  /** The instances of a removed record stop; their entries stay unresolved for a later import. */
  #unbind(indicatorId: string, record: LibraryRecord): void {
    this.records.delete(indicatorId);
    for (const instance of this.instances().filter((view) => view.runtimeKind === 'user' && view.indicatorId === indicatorId)) {
      const entry = this.#entryOf(instance, record);
      this.#unresolved = [...this.#unresolved.filter((raw) => (raw as { instanceId?: unknown }).instanceId !== entry.instanceId), entry];
      this.#manager!.remove(instance.instanceId);
      this.failures.delete(instance.instanceId);
      this.displayOrder = this.displayOrder.filter((other) => other !== instance.instanceId);
    }
  }

  /** Moves the instances of a replaced record onto the new one, keeping inputs and panes. */
  #rebind(previous: LibraryRecord, next: LibraryRecord): void {
    for (const instance of this.instances().filter((view) => view.runtimeKind === 'user' && view.indicatorId === previous.id)) {
      const panes = this.#engine!.chartHost.paneStates(instance.instanceId);
      this.#manager!.remove(instance.instanceId);
      this.failures.delete(instance.instanceId);
      this.#engine!.chartHost.restorePaneStates(instance.instanceId, panes);
      this.#manager!.add(
        {
          instanceId: instance.instanceId,
          indicatorId: next.id,
          sourceHash: next.sourceHash,
          indicatorVersion: next.indicatorVersion,
          inputs: { ...instance.inputs },
          visible: instance.visible,
        },
        next,
      );
    }
  }

  /** Unresolved user entries that a newly imported source matches come back. */
  #resolvePending(): void {
    const taken = this.instances().map((instance) => instance.instanceId);
    const resolved = resolveUserEntries(this.#unresolved, [...this.records.values()], taken);
    this.#unresolved = resolved.unresolvedEntries;
    for (const entry of resolved.instances) {
      try {
        this.#engine!.chartHost.restorePaneStates(entry.instanceId, entry.panes);
        this.#start(entry);
        this.displayOrder.push(entry.instanceId);
      } catch {
        this.#unresolved.push(entry);
      }
    }
  }

  #entryOf(instance: InstanceView, record?: LibraryRecord): InstanceEntry {
    const entry: InstanceEntry = {
      instanceId: instance.instanceId,
      indicatorId: instance.indicatorId,
      indicatorVersion:
        record?.indicatorVersion ??
        this.records.get(instance.indicatorId)?.indicatorVersion ??
        this.#engine?.registry.get(instance.indicatorId)?.indicatorVersion ??
        1,
      visible: instance.visible,
      menuOrder: Math.max(0, this.displayOrder.indexOf(instance.instanceId)),
      panes: this.#engine?.chartHost.paneStates(instance.instanceId) ?? [],
      inputs: { ...instance.inputs },
    };
    if (instance.runtimeKind === 'user') {
      entry.runtimeKind = 'user';
      entry.sourceHash = record?.sourceHash ?? this.records.get(instance.indicatorId)!.sourceHash;
    }
    return entry;
  }

  /** The saved form of an instance on the chart (inputs, visibility, panes), or null. */
  entryOf(instanceId: string): InstanceEntry | null {
    const instance = this.instances().find((view) => view.instanceId === instanceId);
    return instance === undefined ? null : this.#entryOf(instance);
  }

  /** Panes first, then the instance under its own id, as a rollback puts it back. */
  reinstate(entry: InstanceEntry, failure: FailureRecord | undefined): void {
    this.#engine!.chartHost.restorePaneStates(entry.instanceId, entry.panes);
    this.#start(entry);
    if (failure !== undefined && entry.runtimeKind === 'user') this.failures.set(entry.instanceId, failure);
  }

  restorePanes(instanceId: string, panes: InstanceEntry['panes']): void {
    this.#engine!.chartHost.restorePaneStates(instanceId, panes);
  }

  /** Ends an instance without saving (a rollback restores the stored text itself). */
  discard(instanceId: string): void {
    const instance = this.instances().find((view) => view.instanceId === instanceId);
    if (instance === undefined) return;
    this.#forget(instanceId, instance.runtimeKind === 'user');
    this.failures.delete(instanceId);
  }

  /** Puts back the display order and the saved text a change replaced; the revision rises. */
  restoreWorkspace(order: readonly string[], savedText: string | null): void {
    this.displayOrder = order.filter((id) => this.instances().some((view) => view.instanceId === id));
    if (savedText === null) this.#deps.storage.removeItem(INDICATOR_INSTANCES_KEY);
    else this.#deps.storage.setItem(INDICATOR_INSTANCES_KEY, savedText);
    this.#engine?.applyPaneOrder();
    this.applySeriesOrder();
    this.revision += 1;
    this.onChange();
  }

  #changed(): void {
    this.revision += 1;
    this.#engine?.applyPaneOrder();
    this.applySeriesOrder();
    this.save();
    this.onChange();
  }

  save(): void {
    if (!this.#restored) return;
    const instances = this.instances().map((instance) => this.#entryOf(instance));
    const withSeries = instances.filter((entry) => (this.#engine?.chartHost.series(entry.instanceId).length ?? 0) > 0);
    const ok = saveIndicatorInstances(this.#deps.storage, {
      instances,
      unresolvedEntries: this.#unresolved,
      mainOverlayOrder: [{ type: 'volume' }, ...withSeries.map((entry) => ({ type: 'indicator' as const, instanceId: entry.instanceId }))],
    });
    if (!ok) this.#deps.toast(m.saveFailed);
  }
}

/** The distinct ids of corrupt entries (an entry without a text id cannot be addressed). */
function corruptIdsOf(entries: readonly unknown[]): string[] {
  const ids = entries.flatMap((entry) => {
    const id = (entry as { id?: unknown } | null)?.id;
    return typeof id === 'string' ? [id] : [];
  });
  return [...new Set(ids)];
}

/** A prepared library change (see `prepareChange`). */
export interface LibraryChange {
  result: { indicatorId: string; indicatorVersion: number; state: 'installed' | 'removed' };
  commit(): Promise<void>;
  rollback(): Promise<void>;
  dispose(): void;
}

export const READY_TIMEOUT_MS = 5000;
const READY_POLL_MS = 20;

/**
 * Checks every 20 ms until every applicable instance is ready; refuses with
 * indicator_failed as soon as one failed or once 5000 ms have passed. The
 * 5000 ms count from when no instance's worker is still starting: start-up
 * is the product's own work, bounded by the worker start-up limit (a worker
 * that never starts fails its instance).
 */
export async function waitUntilReady(
  states: () => ReadonlyArray<{ failed: boolean; applicable: boolean; ready: boolean; starting?: boolean }>,
  checkpoint: () => void,
): Promise<void> {
  let deadline: number | null = null;
  for (;;) {
    checkpoint();
    const current = states();
    if (current.some((state) => state.failed)) throw new CapabilityError('indicator_failed');
    if (current.every((state) => !state.applicable || state.ready)) return;
    if (current.some((state) => state.applicable && state.starting === true)) deadline = null;
    else deadline ??= Date.now() + READY_TIMEOUT_MS;
    if (deadline !== null && Date.now() >= deadline) throw new CapabilityError('indicator_failed');
    await new Promise((resolve) => setTimeout(resolve, READY_POLL_MS));
  }
}

export { errorText };
