// The page's user indicator instances: each tied to one library record,
// checked for applicability to the current chart, given the extra history
// its manifest asks for (aligned to the chart's bars), and driven through the
// controller (create, rebuild, update, pointer, retry, remove). Live depth,
// trades and market status reach the instances that declared them.
//
// Main thread only. Every controller call for one instance is guarded: an
// exception marks that record failed and removes its worker; other
// instances go on. History loads are asynchronous; a result is dropped when
// the record was replaced or a newer load started (load generation). At most
// 16 instances are held by the controller, failed ones included.
//
// A periodic refresh of extra history (at most every 15 s on realtime and
// reconciliation events) that fails keeps a running instance on its
// previous data and logs "user_indicator.data_refresh_failed"; only a first
// load that fails marks the instance failed.

import { USER_INDICATOR_LIMITS as L } from '../workers/indicator/limits';
import type { BarsEvent, IndicatorBar, InstanceContext, PointerEvent } from '../workers/indicator/protocol';
import type { InstanceSummary } from '../workers/indicator/supervisor';
import type { InputDefinition } from './definition';
import { isOnStep } from './input_form';
import type { LibraryRecord } from './library';

export const DATA_REFRESH_MS = 15_000;

export interface UserIndicatorContext {
  instrument: unknown;
  selection: {
    symbol: string;
    resolution: string;
    adjustment: string;
    seriesKind: string;
    marketKind: string;
    providerId: string;
  };
  theme: unknown;
}

export interface DataRequest {
  key: string;
  resolution: string;
  count: number;
  adjustment: string;
  symbol?: string;
  kind?: string;
  align: 'none' | 'main' | 'main-ffill';
}

export interface RawWindow {
  bars: readonly IndicatorBar[];
  symbol: string;
  kind: string;
  coverage: string;
  finality: string;
  priceUnit: string;
  volumeUnit: string;
}

export class UserIndicatorDataUnavailableError extends Error {
  override readonly name = 'UserIndicatorDataUnavailableError';
  readonly reason: string;
  constructor(reason: string) {
    super(reason);
    this.reason = reason;
  }
}

export type HistoryService = (
  context: UserIndicatorContext,
  request: DataRequest & { adjustment: string },
) => Promise<RawWindow | readonly IndicatorBar[]>;

/** What the manager needs of the controller. */
export interface InstanceController {
  create(instanceId: string, source: string, inputs: Record<string, unknown>, context: InstanceContext, event: BarsEvent): void;
  rebuild(instanceId: string, source: string, inputs: Record<string, unknown>, context: InstanceContext, event: BarsEvent): void;
  update(instanceId: string, event: BarsEvent): void;
  pointer(instanceId: string, event: PointerEvent): void;
  retry(instanceId: string, event: BarsEvent): void;
  remove(instanceId: string): void;
  setVisible(instanceId: string, visible: boolean): void;
  list(): InstanceSummary[];
  destroy(): void;
}

export interface UserInstanceEntry {
  instanceId: string;
  indicatorId: string;
  sourceHash: string;
  indicatorVersion: number;
  inputs: Record<string, unknown>;
  visible?: boolean;
}

export interface UserInstanceState {
  instanceId: string;
  indicatorId: string;
  sourceHash: string;
  indicatorVersion: number;
  inputs: Readonly<Record<string, unknown>>;
  visible: boolean;
  running: boolean;
  /** The sandbox acknowledged its first output. */
  ready: boolean;
  /** Its worker is still starting: the product's own start-up, not the indicator's time. */
  starting: boolean;
  failed: boolean;
  applicable: boolean;
}

interface InstanceRecord {
  instanceId: string;
  library: LibraryRecord;
  inputs: Readonly<Record<string, unknown>>;
  visible: boolean;
  failed: boolean;
  dataSignature: string | null;
  dataSnapshots: Map<string, unknown>;
  dataRawWindows: Map<string, RawWindow>;
  dataMissingKeys: Set<string>;
  dataStatuses: Map<string, unknown>;
  dataAlignmentSignature: string | null;
  dataLoadGeneration: number;
  dataLoadingSignature: string | null;
  dataLastRefreshAt: number;
}

export interface ManagerOptions {
  history?: HistoryService | null;
  now?: () => number;
  log?: (event: string, details: Record<string, unknown>) => void;
}

/** The resolved inputs of a manifest: stored values valid for their input, else defaults. */
export function resolveUserInputs(
  inputs: Readonly<Record<string, Readonly<Record<string, unknown>>>>,
  stored: Readonly<Record<string, unknown>>,
): Readonly<Record<string, unknown>> {
  const result: Record<string, unknown> = Object.create(null);
  for (const [name, raw] of Object.entries(inputs)) {
    const input = raw as unknown as InputDefinition;
    const value = stored[name];
    let valid = false;
    switch (input.type) {
      case 'number':
        valid =
          typeof value === 'number' &&
          Number.isFinite(value) &&
          (input.min === undefined || value >= input.min) &&
          (input.max === undefined || value <= input.max) &&
          isOnStep(value, input.step, input.min);
        break;
      case 'boolean':
        valid = typeof value === 'boolean';
        break;
      case 'color':
        valid = typeof value === 'string' && value.trim() !== '';
        break;
      case 'text':
        valid = typeof value === 'string' && (input.maxLength === undefined || value.length <= input.maxLength);
        break;
      case 'select':
        valid = input.options.some((option) => option.value === value);
        break;
    }
    result[name] = valid ? value : input.default;
  }
  return Object.freeze(result);
}

export function dataRequestsOf(library: Pick<LibraryRecord, 'manifest'>): DataRequest[] {
  return Object.entries(library.manifest.data ?? {}).map(([key, raw]) => {
    const entry = raw as Record<string, unknown>;
    const resolution = entry.resolution as string;
    const request: DataRequest = {
      key,
      resolution,
      count: typeof entry.count === 'number' ? entry.count : resolution === '1D' ? 12000 : 8000,
      adjustment: typeof entry.adjustment === 'string' ? entry.adjustment : 'current',
      align: (entry.align as DataRequest['align']) ?? 'none',
    };
    if (typeof entry.symbol === 'string') request.symbol = entry.symbol;
    if (typeof entry.kind === 'string') request.kind = entry.kind;
    return request;
  });
}

/** A history reply as a raw window; a plain bar list is the request's symbol and kind (else the chart's). */
export function rawWindowOf(reply: RawWindow | readonly IndicatorBar[], request: DataRequest, context: UserIndicatorContext): RawWindow {
  if (!Array.isArray(reply)) return reply as RawWindow;
  return {
    bars: Object.freeze(reply.map((bar: IndicatorBar) => Object.freeze({ ...bar }))),
    symbol: request.symbol ?? context.selection.symbol,
    kind: request.kind ?? context.selection.marketKind,
    coverage: 'provider-returned-window',
    finality: 'unknown',
    priceUnit: 'provider-native',
    volumeUnit: 'unknown',
  };
}

/** What an indicator reads of one loaded data window: its facts and its bars aligned to the chart's. */
export function dataSnapshot(
  request: DataRequest,
  window: RawWindow,
  adjustment: string,
  chartBars: readonly IndicatorBar[],
  capturedAtMs: number,
) {
  return Object.freeze({
    key: request.key,
    symbol: window.symbol,
    kind: window.kind,
    resolution: request.resolution,
    adjustment,
    aligned: request.align,
    requestedCount: request.count,
    rowCount: window.bars.length,
    shortfall: window.bars.length < request.count,
    coverage: window.coverage ?? 'provider-returned-window',
    finality: window.finality ?? 'unknown',
    priceUnit: window.priceUnit ?? 'provider-native',
    volumeUnit: window.volumeUnit ?? 'unknown',
    bars: alignBars(window.bars, chartBars, request.align),
    capturedAtMs,
  });
}

export function barsSignature(bars: readonly { time: number }[]): string {
  return bars.length === 0 ? '0' : `${bars.length}:${bars[0]!.time}:${bars[bars.length - 1]!.time}`;
}

/** A window's bars aligned to the chart's bars; aligned entries carry the chart bar's time. */
export function alignBars(
  window: readonly IndicatorBar[],
  chart: readonly IndicatorBar[],
  mode: DataRequest['align'],
): ReadonlyArray<IndicatorBar | null> {
  if (mode === 'none') return window;
  const out: Array<IndicatorBar | null> = [];
  let j = 0;
  for (const bar of chart) {
    if (mode === 'main') {
      while (j < window.length && window[j]!.time < bar.time) j += 1;
      const match = j < window.length && window[j]!.time === bar.time ? window[j]! : null;
      out.push(match === null ? null : Object.freeze({ ...match, time: bar.time }));
    } else {
      while (j < window.length && window[j]!.time <= bar.time) j += 1;
      const latest = j > 0 ? window[j - 1]! : null;
      out.push(latest === null ? null : Object.freeze({ ...latest, time: bar.time }));
    }
  }
  return Object.freeze(out);
}

const requiresDepth = (r: InstanceRecord) => (r.library.manifest.supports.requires as { depth?: boolean } | undefined)?.depth === true;
const tradeKinds = (r: InstanceRecord): readonly string[] =>
  ((r.library.manifest.supports.requires as { trades?: string[] } | undefined)?.trades ?? []);

export class UserIndicatorManager {
  readonly #controller: InstanceController;
  readonly #history: HistoryService | null;
  readonly #now: () => number;
  readonly #log: (event: string, details: Record<string, unknown>) => void;
  readonly #records = new Map<string, InstanceRecord>();
  #context: UserIndicatorContext | null = null;
  #event: BarsEvent | null = null;

  constructor(controller: InstanceController, options: ManagerOptions = {}) {
    this.#controller = controller;
    this.#history = options.history ?? null;
    this.#now = options.now ?? Date.now;
    this.#log = options.log ?? ((event, details) => console.warn(event, details));
  }

  add(entry: UserInstanceEntry, library: LibraryRecord): void {
    if (typeof entry.instanceId !== 'string' || entry.instanceId.trim() === '') {
      throw new Error('user indicator instanceId must be non-empty');
    }
    if (this.#records.has(entry.instanceId)) throw new Error(`user indicator instance ${entry.instanceId} already exists`);
    if (
      entry.indicatorId !== library.id ||
      entry.sourceHash !== library.sourceHash ||
      entry.indicatorVersion !== library.indicatorVersion
    ) {
      throw new Error('user indicator instance does not match the imported library record');
    }
    const record: InstanceRecord = {
      instanceId: entry.instanceId,
      library,
      inputs: resolveUserInputs(library.manifest.inputs, entry.inputs),
      visible: entry.visible ?? true,
      failed: false,
      dataSignature: null,
      dataSnapshots: new Map(),
      dataRawWindows: new Map(),
      dataMissingKeys: new Set(),
      dataStatuses: new Map(),
      dataAlignmentSignature: null,
      dataLoadGeneration: 0,
      dataLoadingSignature: null,
      dataLastRefreshAt: 0,
    };
    this.#records.set(entry.instanceId, record);
    try {
      this.#start(record, false);
    } catch (error) {
      this.#cleanup(record.instanceId);
      this.#records.delete(entry.instanceId);
      throw error;
    }
  }

  updateInputs(instanceId: string, inputs: Record<string, unknown>): void {
    const record = this.#required(instanceId);
    record.inputs = resolveUserInputs(record.library.manifest.inputs, inputs);
    this.#guard(record, () => this.#start(record, true));
  }

  setVisible(instanceId: string, visible: boolean): void {
    const record = this.#required(instanceId);
    record.visible = visible;
    this.#controller.setVisible(instanceId, visible);
  }

  retry(instanceId: string): void {
    const record = this.#required(instanceId);
    if (this.#event === null || !this.#applies(record)) return;
    if (record.failed) {
      this.#guard(record, () => this.#start(record, true));
    } else if (this.#summary(instanceId)?.failed === true) {
      const event = this.#event;
      this.#guard(record, () => {
        this.#controller.retry(instanceId, event);
        this.#controller.setVisible(instanceId, record.visible);
      });
    }
  }

  remove(instanceId: string): void {
    if (!this.#records.has(instanceId)) return;
    this.#cleanup(instanceId);
    this.#records.delete(instanceId);
  }

  setContext(context: UserIndicatorContext, event: BarsEvent): void {
    this.#context = context;
    this.#event = event;
    for (const record of this.#records.values()) {
      record.dataLoadGeneration += 1;
      record.dataLoadingSignature = null;
      this.#guard(record, () => this.#start(record, true));
    }
  }

  setTheme(theme: unknown): void {
    if (this.#context === null || this.#event === null || this.#context.theme === theme) return;
    this.#context = { ...this.#context, theme };
    for (const record of this.#records.values()) this.#guard(record, () => this.#start(record, true));
  }

  update(event: BarsEvent): void {
    this.#event = event;
    for (const record of this.#records.values()) {
      if (record.failed || !this.#applies(record)) continue;
      this.#guard(record, () => {
        const running = this.#summary(record.instanceId) !== null;
        const aligned = dataRequestsOf(record.library).some((request) => request.align !== 'none');
        if (running && aligned && record.dataRawWindows.size > 0 && record.dataAlignmentSignature !== barsSignature(event.bars)) {
          this.#materialize(record, event.bars);
          this.#controller.rebuild(record.instanceId, record.library.source, { ...record.inputs }, this.#creationContext(record), event);
          this.#controller.setVisible(record.instanceId, record.visible);
        } else if (running) {
          this.#controller.update(record.instanceId, event);
        } else {
          this.#start(record, false);
        }
      });
      this.#maybeRefresh(record, event);
    }
  }

  pushDepth(depth: Readonly<Record<string, unknown>> & { bids: readonly unknown[]; asks: readonly unknown[] }): void {
    const event = this.#event;
    if (event === null || (event.reason === 'initial' && event.bars.length === 0)) return;
    const snapshot = {
      source: 'live',
      providerId: depth.providerId,
      symbol: depth.symbol,
      ...(depth.exchangeTimeMs === undefined ? {} : { exchangeTimeMs: depth.exchangeTimeMs }),
      receivedTimeMs: depth.receivedTimeMs,
      capturedAtMs: this.#now(),
      ...(depth.sequence === undefined ? {} : { sequence: depth.sequence }),
      coverage: 'current-snapshot',
      bids: depth.bids.slice(0, L.depthLevelsPerSide),
      asks: depth.asks.slice(0, L.depthLevelsPerSide),
    };
    this.#pushLive((record) => requiresDepth(record), () => ({ depth: snapshot }));
  }

  pushTrades(batch: Readonly<Record<string, unknown>> & { events: ReadonlyArray<{ eventKind?: unknown }> }): void {
    if (this.#event === null || this.#event.bars.length === 0) return;
    this.#pushLive(
      (record) => tradeKinds(record).length > 0,
      (record) => {
        const kinds = tradeKinds(record);
        const events = batch.events.filter((trade) => kinds.includes(trade.eventKind as string));
        const dropped = Number(batch.droppedSinceSubscriptionStart ?? 0);
        if (events.length === 0 && batch.resetReason === undefined && dropped === 0) return null;
        return { trades: tradesBatch(batch, events, dropped, this.#now()) };
      },
    );
  }

  pushMarketStatus(status: Readonly<Record<string, unknown>>): void {
    if (this.#event === null || this.#event.bars.length === 0) return;
    this.#pushLive(
      (record) => requiresDepth(record) || tradeKinds(record).length > 0,
      () => ({ marketStatus: { ...status } as BarsEvent['marketStatus'] }),
    );
  }

  pointer(instanceId: string, event: PointerEvent): void {
    const record = this.#records.get(instanceId);
    if (record === undefined || record.failed || !this.#applies(record)) return;
    const summary = this.#summary(instanceId);
    if (summary === null || !summary.ready || summary.failed) return;
    this.#guard(record, () => this.#controller.pointer(instanceId, event));
  }

  /** The chart context and the latest bars event, when the chart has shown a selection. */
  current(): { context: UserIndicatorContext; event: BarsEvent } | null {
    return this.#context === null || this.#event === null ? null : { context: this.#context, event: this.#event };
  }

  isApplicable(indicatorId: string): boolean {
    const first = [...this.#records.values()].find((record) => record.library.id === indicatorId);
    return first !== undefined && this.#applies(first);
  }

  isLibraryRecordApplicable(library: LibraryRecord): boolean {
    return this.#appliesManifest(library);
  }

  get(instanceId: string): UserInstanceState | null {
    const record = this.#records.get(instanceId);
    if (record === undefined) return null;
    const summary = this.#summary(instanceId);
    return {
      instanceId,
      indicatorId: record.library.id,
      sourceHash: record.library.sourceHash,
      indicatorVersion: record.library.indicatorVersion,
      inputs: record.inputs,
      visible: record.visible,
      running: summary?.running ?? false,
      ready: summary?.ready ?? false,
      starting: summary?.starting ?? false,
      failed: record.failed || summary?.failed === true,
      applicable: this.#applies(record),
    };
  }

  list(): UserInstanceState[] {
    return [...this.#records.keys()].map((id) => this.get(id)!);
  }

  destroy(): void {
    this.#controller.destroy();
    this.#records.clear();
    this.#context = null;
    this.#event = null;
  }

  #required(instanceId: string): InstanceRecord {
    const record = this.#records.get(instanceId);
    if (record === undefined) throw new Error(`user indicator instance ${instanceId} does not exist`);
    return record;
  }

  #summary(instanceId: string): InstanceSummary | null {
    return this.#controller.list().find((summary) => summary.instanceId === instanceId) ?? null;
  }

  #applies(record: InstanceRecord): boolean {
    return this.#appliesManifest(record.library);
  }

  #appliesManifest(library: LibraryRecord): boolean {
    const context = this.#context;
    if (context === null || context.selection.seriesKind !== 'ohlcv' || context.selection.marketKind === 'prediction') return false;
    const kinds = (library.manifest.supports as { marketKinds?: readonly string[] }).marketKinds;
    return kinds === undefined || kinds.includes(context.selection.marketKind);
  }

  #guard(record: InstanceRecord, action: () => void): void {
    try {
      action();
    } catch {
      record.failed = true;
      this.#cleanup(record.instanceId);
    }
  }

  #cleanup(instanceId: string): void {
    if (this.#summary(instanceId) === null) return;
    try {
      this.#controller.remove(instanceId);
    } catch {
      this.#log('user_indicator.cleanup_failed', { instanceId });
    }
  }

  #signature(record: InstanceRecord): string {
    const selection = this.#context!.selection;
    return JSON.stringify({
      providerId: selection.providerId,
      symbol: selection.symbol,
      adjustment: selection.adjustment,
      requests: dataRequestsOf(record.library),
    });
  }

  #start(record: InstanceRecord, rebuild: boolean): void {
    record.failed = false;
    const running = this.#summary(record.instanceId) !== null;
    const event = this.#event;
    if (this.#context === null || event === null || !this.#applies(record)) {
      if (running) this.#controller.remove(record.instanceId);
      return;
    }
    const requests = dataRequestsOf(record.library);
    if (requests.length > 0) {
      if (this.#history === null) {
        record.failed = true;
        if (running) this.#controller.remove(record.instanceId);
        return;
      }
      const signature = this.#signature(record);
      const incomplete = requests.some((r) => !record.dataSnapshots.has(r.key) && !record.dataMissingKeys.has(r.key));
      if (record.dataSignature !== signature || incomplete) {
        if (running) this.#controller.remove(record.instanceId);
        this.#startDataLoad(record, signature, false);
        return;
      }
    } else {
      record.dataSnapshots.clear();
      record.dataRawWindows.clear();
      record.dataMissingKeys.clear();
      record.dataStatuses.clear();
      record.dataSignature = this.#signature(record);
    }
    const context = this.#creationContext(record);
    if (running && rebuild) this.#controller.rebuild(record.instanceId, record.library.source, { ...record.inputs }, context, event);
    else if (!running) this.#controller.create(record.instanceId, record.library.source, { ...record.inputs }, context, event);
    this.#controller.setVisible(record.instanceId, record.visible);
  }

  #creationContext(record: InstanceRecord): InstanceContext {
    const context = this.#context!;
    return Object.freeze({
      instanceId: record.instanceId,
      instrument: context.instrument,
      selection: context.selection,
      theme: context.theme,
      data: Object.fromEntries(record.dataSnapshots),
      dataStatus: Object.fromEntries(record.dataStatuses),
    });
  }

  #startDataLoad(record: InstanceRecord, signature: string, refresh: boolean): void {
    const history = this.#history;
    const context = this.#context;
    const requests = dataRequestsOf(record.library);
    if (history === null || context === null || requests.length === 0 || record.dataLoadingSignature === signature) return;
    record.dataLoadGeneration += 1;
    const generation = record.dataLoadGeneration;
    record.dataLoadingSignature = signature;
    const selection = context.selection;
    const load = Promise.all(
      requests.map(async (request) => {
        const adjustment = request.adjustment === 'current' ? selection.adjustment : request.adjustment;
        try {
          const window = rawWindowOf(await history(context, { ...request, adjustment }), request, context);
          return { request, adjustment, window };
        } catch (error) {
          if (request.symbol === undefined) throw error;
          const reason = error instanceof UserIndicatorDataUnavailableError ? error.reason : 'history_unavailable';
          return { request, adjustment, missing: { state: 'unavailable', reason } };
        }
      }),
    );
    const current = () => this.#records.get(record.instanceId) === record && record.dataLoadGeneration === generation;
    load.then(
      (results) => {
        if (!current()) return;
        record.dataRawWindows.clear();
        record.dataMissingKeys.clear();
        record.dataStatuses.clear();
        record.dataSnapshots.clear();
        for (const result of results) {
          if ('window' in result) {
            record.dataRawWindows.set(result.request.key, { ...result.window, adjustment: result.adjustment } as RawWindow);
          } else {
            record.dataMissingKeys.add(result.request.key);
            record.dataStatuses.set(result.request.key, result.missing);
          }
        }
        if (this.#event === null) return;
        this.#materialize(record, this.#event.bars);
        record.dataSignature = signature;
        record.dataLoadingSignature = null;
        record.dataLastRefreshAt = this.#now();
        this.#guard(record, () => this.#start(record, true));
      },
      (error: unknown) => {
        if (!current()) return;
        record.dataLoadingSignature = null;
        if (refresh && this.#summary(record.instanceId) !== null && !record.failed) {
          // Keep the running instance on its previous data; try again after the next interval.
          record.dataLastRefreshAt = this.#now();
          this.#log('user_indicator.data_refresh_failed', {
            instanceId: record.instanceId,
            message: error instanceof Error ? error.message : String(error),
          });
          return;
        }
        record.failed = true;
        this.#cleanup(record.instanceId);
      },
    );
  }

  #materialize(record: InstanceRecord, bars: readonly IndicatorBar[]): void {
    const requests = new Map(dataRequestsOf(record.library).map((request) => [request.key, request]));
    const now = this.#now();
    for (const [key, window] of record.dataRawWindows) {
      const request = requests.get(key)!;
      const effective = (window as RawWindow & { adjustment?: string }).adjustment ?? request.adjustment;
      record.dataSnapshots.set(key, dataSnapshot(request, window, effective, bars, now));
      record.dataStatuses.set(key, { state: 'ready' });
    }
    record.dataAlignmentSignature = barsSignature(bars);
  }

  #maybeRefresh(record: InstanceRecord, event: BarsEvent): void {
    if (this.#context === null || this.#history === null || record.failed) return;
    if (dataRequestsOf(record.library).length === 0) return;
    if (event.reason !== 'realtime' && event.reason !== 'reconciliation') return;
    if (this.#now() - record.dataLastRefreshAt < DATA_REFRESH_MS) return;
    const signature = this.#signature(record);
    if (record.dataSignature !== signature || record.dataLoadingSignature !== null) return;
    this.#startDataLoad(record, signature, true);
  }

  #pushLive(wants: (record: InstanceRecord) => boolean, extra: (record: InstanceRecord) => Partial<BarsEvent> | null): void {
    const event = this.#event!;
    for (const record of this.#records.values()) {
      if (record.failed || !this.#applies(record) || !wants(record) || this.#summary(record.instanceId) === null) continue;
      const payload = extra(record);
      if (payload === null) continue;
      this.#guard(record, () =>
        this.#controller.update(record.instanceId, { reason: 'realtime', bars: event.bars, changedFrom: event.bars.length, ...payload }),
      );
    }
  }
}

function tradesBatch(
  batch: Readonly<Record<string, unknown>>,
  events: readonly unknown[],
  droppedBefore: number,
  now: number,
): NonNullable<BarsEvent['trades']> {
  const kept = events.slice(-L.tradesPerCallback);
  const droppedHere = events.length - kept.length;
  return {
    source: 'live',
    events: kept as unknown[],
    capturedAtMs: now,
    coverage: 'since-last-callback',
    streamEpoch: batch.streamEpoch as number,
    subscriptionStartedAtMs: batch.subscriptionStartedAtMs as number,
    completeSinceSubscriptionStart: batch.completeSinceSubscriptionStart !== false && droppedHere === 0,
    droppedSinceSubscriptionStart: droppedBefore + droppedHere,
    droppedByCallbackBudget: droppedHere,
    truncated: droppedHere > 0,
    ...(batch.resetReason === undefined ? {} : { resetReason: batch.resetReason as string }),
  };
}
