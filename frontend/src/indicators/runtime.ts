// The trusted indicator runtime: keeps the instances of trusted definitions,
// builds the context each `create` receives, loads the extra history a
// definition asks for, feeds every instance the chart's bars events, and
// contains failures: a throwing instance is stopped and cleared while the
// chart and the other instances go on.
//
// Main thread only. Asynchronous history loads are matched to their instance
// by a load generation; timers and subscriptions die with the instance's
// resource scope.

import type { Locale } from '../i18n/translate';
import type { IndicatorChartHost, ChartBinding } from './chart_host';
import type { MainSeriesBinding, MainSeriesContributions, BarStyleProvider, ContributionOptions } from './contributions';
import type { BarsEvent, IndicatorBar } from './bars_events';
import type { IndicatorDefinition, ResolvedInputs } from './definition';
import type { IndicatorMarket, FeedFacts } from './order_flow';
import { ResourceScope, type Disposable, type ScopeApi } from './scope';
import {
  appliesToSelection,
  instrumentInfo,
  resolveIndicatorInputs,
  type IndicatorRegistry,
  type InstrumentInfo,
} from './registry';

export const DATA_REFRESH_MS = 15_000;
const DATA_KEY = /^[A-Za-z_][A-Za-z0-9_.-]{0,63}$/;
export const MIN_DATA_COUNT = 2;
export const MAX_DATA_COUNT = 12_000;
const DEFAULT_DATA_COUNT = 8_000;

export type Phase =
  | 'create'
  | 'update'
  | 'data'
  | 'theme'
  | 'visibility'
  | 'market'
  | 'event'
  | 'render'
  | 'resource'
  | 'cleanup'
  | 'destroy';

export interface FailureReport {
  instanceId: string;
  indicatorId: string;
  phase: Phase;
  error: unknown;
}

/** The chart selection indicators are told about. */
export interface IndicatorSelection {
  symbol: { symbol: string; code?: string; venue?: string; exchange?: string; [field: string]: unknown };
  resolution: string;
  adjustment: string;
  seriesKind: 'ohlcv' | 'probability';
  marketKind: string;
  providerId: string;
}

export interface DataRequest {
  key: string;
  resolution: string;
  count: number;
  adjustment: 'current' | 'none' | 'qfq';
}

export interface DataSnapshot {
  key: string;
  resolution: string;
  adjustment: string;
  bars: readonly IndicatorBar[];
  capturedAtMs: number;
}

export interface InstanceConfig {
  instanceId: string;
  indicatorId: string;
  inputs?: Record<string, unknown>;
  indicatorVersion?: number;
  visible?: boolean;
}

export interface Execution {
  update(event: BarsEvent): void;
  destroy?(): void;
  onThemeChange?(theme: string): void;
  onVisibilityChange?(visible: boolean): void;
}

export interface ChartEvents {
  onCrosshairMove(callback: (event: { time: number | null }) => void): Disposable;
  onClick(callback: (event: { time: number | null; x: number; y: number }) => void): Disposable;
  onVisibleRangeChange(callback: (range: { from: number | null; to: number | null }) => void): Disposable;
}

export interface IndicatorContext {
  readonly instanceId: string;
  readonly instrument: Readonly<InstrumentInfo>;
  readonly selection: Readonly<IndicatorSelection>;
  readonly layers: ChartBinding['layers'];
  readonly panes: ChartBinding['panes'];
  readonly mainSeries: MainSeriesBinding;
  readonly data: { get(key: string): DataSnapshot | null };
  readonly market: IndicatorMarket;
  readonly events: ChartEvents;
  readonly resources: Readonly<ScopeApi>;
  /** The page's language, for texts the indicator draws on the chart. */
  readonly locale: Locale;
}

export type TrustedDefinition = IndicatorDefinition<IndicatorContext, Execution, IndicatorSelection>;

export interface RuntimeServices {
  chartHost: IndicatorChartHost;
  mainSeries: MainSeriesContributions;
  /** The market interface for one definition (the order-flow feed's `forIndicator`). */
  marketFor(definition: IndicatorDefinition): IndicatorMarket;
  /** The order-flow facts of the chart's provider. */
  facts(): FeedFacts;
  history?(selection: IndicatorSelection, request: DataRequest): Promise<readonly IndicatorBar[]>;
  events: ChartEvents;
  theme(): string;
  /** The page's language; Chinese when absent. */
  locale?(): Locale;
  onError(report: FailureReport): void;
  now?(): number;
}

interface Instance {
  config: InstanceConfig & { visible: boolean };
  definition: TrustedDefinition;
  inputs: ResolvedInputs;
  execution: Execution | null;
  scope: ResourceScope | null;
  failed: boolean;
  dataSignature: string | null;
  dataSnapshots: Map<string, DataSnapshot>;
  dataLoadGeneration: number;
  dataLoadingSignature: string | null;
  dataLastRefreshAt: number;
}

export interface InstanceSummary {
  instanceId: string;
  indicatorId: string;
  visible: boolean;
  running: boolean;
  failed: boolean;
  inputs: ResolvedInputs;
}

/** Checks a definition's data requests and returns them with their defaults. */
export function checkDataRequests(requests: unknown): DataRequest[] {
  if (!Array.isArray(requests)) throw new Error('indicator dataRequests must return an array');
  const keys = new Set<string>();
  return requests.map((request: unknown) => {
    const entry = request as Record<string, unknown> | null;
    if (entry === null || typeof entry !== 'object' || typeof entry.key !== 'string' || !DATA_KEY.test(entry.key) || keys.has(entry.key)) {
      throw new Error('indicator data request key is invalid or duplicated');
    }
    keys.add(entry.key);
    const count = entry.count ?? DEFAULT_DATA_COUNT;
    if (!Number.isInteger(count) || (count as number) < MIN_DATA_COUNT || (count as number) > MAX_DATA_COUNT) {
      throw new Error('indicator data request count must be an integer from 2 to 12000');
    }
    const adjustment = entry.adjustment ?? 'current';
    if (!['current', 'none', 'qfq'].includes(adjustment as string)) throw new Error('indicator data request adjustment is invalid');
    return { key: entry.key, resolution: String(entry.resolution), count: count as number, adjustment: adjustment as DataRequest['adjustment'] };
  });
}

function dataSignature(selection: IndicatorSelection, requests: readonly DataRequest[]): string {
  return JSON.stringify({
    providerId: selection.providerId,
    symbol: selection.symbol.symbol,
    adjustment: selection.adjustment,
    requests: requests.map(({ key, resolution, count, adjustment }) => ({ key, resolution, count, adjustment })),
  });
}

export class TrustedRuntime {
  readonly #registry: IndicatorRegistry;
  readonly #services: RuntimeServices;
  readonly #instances = new Map<string, Instance>();
  #selection: Readonly<IndicatorSelection> | null = null;
  #event: BarsEvent | null = null;

  constructor(registry: IndicatorRegistry, services: RuntimeServices) {
    this.#registry = registry;
    this.#services = services;
    services.chartHost.setCanvasErrorHandler((instanceId, _key, error) => {
      const instance = this.#instances.get(instanceId);
      if (instance !== undefined && instance.execution !== null && !instance.failed) this.#fail(instance, 'render', error);
    });
  }

  #now(): number {
    return this.#services.now?.() ?? Date.now();
  }

  get selection(): Readonly<IndicatorSelection> | null {
    return this.#selection;
  }

  setContext(selection: IndicatorSelection, event: BarsEvent): void {
    this.#selection = Object.freeze({ ...selection, symbol: Object.freeze({ ...selection.symbol }) });
    this.#event = event;
    for (const instance of [...this.#instances.values()]) this.#rebuild(instance);
  }

  add(config: InstanceConfig): void {
    if (typeof config.instanceId !== 'string' || config.instanceId.trim() === '') {
      throw new Error('indicator instanceId must be non-empty');
    }
    if (this.#instances.has(config.instanceId)) throw new Error(`indicator instance ${config.instanceId} already exists`);
    const definition = this.#registry.get(config.indicatorId) as TrustedDefinition | undefined;
    if (definition === undefined) throw new Error(`indicator ${config.indicatorId} is not registered`);
    const inputs = resolveIndicatorInputs(definition, config.inputs, config.indicatorVersion ?? definition.indicatorVersion);
    const instance: Instance = {
      config: { ...config, visible: config.visible ?? true },
      definition,
      inputs,
      execution: null,
      scope: null,
      failed: false,
      dataSignature: null,
      dataSnapshots: new Map(),
      dataLoadGeneration: 0,
      dataLoadingSignature: null,
      dataLastRefreshAt: 0,
    };
    this.#instances.set(config.instanceId, instance);
    this.#rebuild(instance);
  }

  updateInputs(instanceId: string, inputs: Record<string, unknown>): void {
    const instance = this.#require(instanceId);
    instance.inputs = resolveIndicatorInputs(instance.definition, inputs);
    instance.config = { ...instance.config, inputs: { ...inputs }, indicatorVersion: instance.definition.indicatorVersion };
    this.#rebuild(instance);
  }

  setVisible(instanceId: string, visible: boolean): void {
    const instance = this.#require(instanceId);
    instance.config.visible = visible;
    this.#services.chartHost.setVisible(instanceId, visible);
    this.#services.mainSeries.setVisible(instanceId, visible);
    const execution = instance.execution;
    if (execution?.onVisibilityChange !== undefined && !instance.failed) {
      try {
        execution.onVisibilityChange(visible);
      } catch (error) {
        this.#fail(instance, 'visibility', error);
      }
    }
  }

  update(event: BarsEvent): void {
    this.#event = event;
    for (const instance of [...this.#instances.values()]) {
      if (instance.execution === null || instance.failed) continue;
      try {
        instance.execution.update(event);
      } catch (error) {
        this.#fail(instance, 'update', error);
        continue;
      }
      this.#maybeRefreshData(instance, event);
    }
  }

  retry(instanceId: string): void {
    this.#rebuild(this.#require(instanceId));
  }

  setTheme(theme: string): void {
    for (const instance of this.#instances.values()) {
      if (instance.execution?.onThemeChange === undefined || instance.failed) continue;
      try {
        instance.execution.onThemeChange(theme);
      } catch (error) {
        this.#fail(instance, 'theme', error);
      }
    }
  }

  restartForMarketData(kind: 'depth' | 'trades'): void {
    for (const instance of [...this.#instances.values()]) {
      const requires = instance.definition.supports.requires;
      if ((kind === 'depth' && requires?.depth === true) || (kind === 'trades' && requires?.trades !== undefined)) this.#rebuild(instance);
    }
  }

  remove(instanceId: string): void {
    const instance = this.#instances.get(instanceId);
    if (instance === undefined) return;
    this.#stop(instance);
    instance.dataLoadGeneration += 1;
    this.#services.chartHost.remove(instanceId);
    this.#services.mainSeries.remove(instanceId);
    this.#instances.delete(instanceId);
  }

  destroy(): void {
    for (const instanceId of [...this.#instances.keys()]) this.remove(instanceId);
    this.#services.chartHost.setCanvasErrorHandler(null);
  }

  list(): InstanceSummary[] {
    return [...this.#instances.values()].map((instance) => ({
      instanceId: instance.config.instanceId,
      indicatorId: instance.config.indicatorId,
      visible: instance.config.visible,
      running: instance.execution !== null,
      failed: instance.failed,
      inputs: instance.inputs,
    }));
  }

  /** Whether any instance runs (the chart collects bar closes only then). */
  running(): boolean {
    for (const instance of this.#instances.values()) if (instance.execution !== null) return true;
    return false;
  }

  isApplicable(indicatorId: string): boolean {
    const definition = this.#registry.get(indicatorId);
    if (definition === undefined || this.#selection === null) return false;
    try {
      return appliesToSelection(definition, this.#selection, this.#services.facts());
    } catch {
      return false;
    }
  }

  #require(instanceId: string): Instance {
    const instance = this.#instances.get(instanceId);
    if (instance === undefined) throw new Error(`indicator instance ${instanceId} does not exist`);
    return instance;
  }

  #report(instance: Instance, phase: Phase, error: unknown): void {
    this.#services.onError({ instanceId: instance.config.instanceId, indicatorId: instance.definition.id, phase, error });
  }

  #stop(instance: Instance): void {
    const execution = instance.execution;
    instance.execution = null;
    if (execution?.destroy !== undefined) {
      try {
        execution.destroy();
      } catch (error) {
        this.#report(instance, 'destroy', error);
      }
    }
    instance.scope?.dispose();
    instance.scope = null;
  }

  #clearObjects(instance: Instance): void {
    try {
      this.#services.chartHost.clear(instance.config.instanceId);
      this.#services.mainSeries.clear(instance.config.instanceId);
    } catch (error) {
      this.#report(instance, 'cleanup', error);
    }
  }

  #fail(instance: Instance, phase: Phase, error: unknown): void {
    instance.failed = true;
    this.#report(instance, phase, error);
    this.#stop(instance);
    this.#clearObjects(instance);
  }

  #requests(instance: Instance): DataRequest[] | null {
    const { definition } = instance;
    if (this.#selection === null || definition.dataRequests === undefined) return null;
    return checkDataRequests(definition.dataRequests(instance.inputs, this.#selection));
  }

  #rebuild(instance: Instance): void {
    this.#stop(instance);
    instance.dataLoadGeneration += 1;
    instance.dataLoadingSignature = null;
    instance.failed = false;
    const selection = this.#selection;
    const event = this.#event;
    if (selection === null || event === null) return;
    const id = instance.config.instanceId;
    try {
      if (!appliesToSelection(instance.definition, selection, this.#services.facts())) {
        this.#clearObjects(instance);
        return;
      }
    } catch (error) {
      this.#fail(instance, 'create', error);
      return;
    }
    let requests: DataRequest[] | null;
    try {
      requests = this.#requests(instance);
    } catch (error) {
      this.#fail(instance, 'data', error);
      return;
    }
    if (requests !== null && requests.length > 0) {
      if (this.#services.history === undefined) {
        this.#fail(instance, 'data', new Error('indicator historical data service is unavailable'));
        return;
      }
      const signature = dataSignature(selection, requests);
      if (signature !== instance.dataSignature || requests.some((request) => !instance.dataSnapshots.has(request.key))) {
        this.#clearObjects(instance);
        this.#load(instance, selection, requests, signature);
        return;
      }
    } else {
      instance.dataSignature = null;
      instance.dataSnapshots = new Map();
      instance.dataLastRefreshAt = 0;
    }
    this.#run(instance, id, selection, event);
  }

  #run(instance: Instance, id: string, selection: Readonly<IndicatorSelection>, event: BarsEvent): void {
    const { chartHost, mainSeries } = this.#services;
    const scope = new ResourceScope({
      onCleanupError: (error) => this.#report(instance, 'cleanup', error),
      onCallbackError: (error) => this.#fail(instance, 'resource', error),
    });
    instance.scope = scope;
    const guard = <A extends unknown[]>(phase: Phase, callback: (...args: A) => void) =>
      (...args: A) => {
        if (scope.disposed || instance.failed || instance.execution === null) return;
        try {
          callback(...args);
        } catch (error) {
          this.#fail(instance, phase, error);
        }
      };
    let bound = false;
    try {
      const chart = chartHost.beginBinding(id);
      const main = mainSeries.beginBinding(id);
      bound = true;
      const market = this.#services.marketFor(instance.definition);
      const events = this.#services.events;
      const snapshots = instance.dataSnapshots;
      const guardedMain: MainSeriesBinding = Object.freeze({
        createBarStyleContribution: (options: ContributionOptions) => {
          const handle = main.createBarStyleContribution(options);
          return Object.freeze({
            key: handle.key,
            invalidateFrom: (index: number) => handle.invalidateFrom(index),
            setProvider: (provider: BarStyleProvider | null) =>
              handle.setProvider(
                provider === null
                  ? null
                  : (bar, index) => {
                      if (instance.failed || instance.execution === null) return undefined;
                      try {
                        return provider(bar, index);
                      } catch (error) {
                        this.#fail(instance, 'render', error);
                        return undefined;
                      }
                    },
              ),
          });
        },
        createMarkerContribution: (options: ContributionOptions) => main.createMarkerContribution(options),
      });
      const context: IndicatorContext = Object.freeze({
        instanceId: id,
        locale: this.#services.locale?.() ?? 'zh-CN',
        instrument: instrumentInfo({ symbol: selection.symbol, marketKind: selection.marketKind }),
        selection,
        layers: chart.layers,
        panes: chart.panes,
        mainSeries: guardedMain,
        data: Object.freeze({ get: (key: string) => snapshots.get(key) ?? null }),
        market: Object.freeze({
          capabilities: () => market.capabilities(),
          status: () => market.status(),
          getDepth: () => market.getDepth(),
          onDepth: (callback) => scope.add(market.onDepth(guard('market', callback)).dispose),
          onTrades: (callback) => scope.add(market.onTrades(guard('market', callback)).dispose),
          onStatus: (callback) => scope.add(market.onStatus(guard('market', callback)).dispose),
        } satisfies IndicatorMarket),
        events: Object.freeze({
          onCrosshairMove: (callback) => scope.add(events.onCrosshairMove(guard('event', callback)).dispose),
          onClick: (callback) => scope.add(events.onClick(guard('event', callback)).dispose),
          onVisibleRangeChange: (callback) => scope.add(events.onVisibleRangeChange(guard('event', callback)).dispose),
        } satisfies ChartEvents),
        resources: scope.api,
      });
      const execution = instance.definition.create(context, instance.inputs);
      if (execution === null || typeof execution !== 'object' || typeof execution.update !== 'function') {
        throw new Error(`indicator ${instance.definition.id} create must return an execution with update()`);
      }
      chartHost.finishBinding(id);
      mainSeries.finishBinding(id);
      bound = false;
      chartHost.setVisible(id, instance.config.visible);
      mainSeries.setVisible(id, instance.config.visible);
      instance.execution = execution;
    } catch (error) {
      if (bound) {
        try {
          chartHost.abortBinding(id);
          mainSeries.abortBinding(id);
        } catch (abortError) {
          this.#report(instance, 'cleanup', abortError);
        }
      }
      this.#fail(instance, 'create', error);
      return;
    }
    const execution = instance.execution;
    try {
      execution.update(Object.freeze({ ...event, reason: 'initial', changedFrom: 0 }));
    } catch (error) {
      this.#fail(instance, 'update', error);
      return;
    }
    try {
      execution.onThemeChange?.(this.#services.theme());
    } catch (error) {
      this.#fail(instance, 'theme', error);
      return;
    }
    try {
      execution.onVisibilityChange?.(instance.config.visible);
    } catch (error) {
      this.#fail(instance, 'visibility', error);
    }
  }

  #load(instance: Instance, selection: Readonly<IndicatorSelection>, requests: readonly DataRequest[], signature: string): void {
    const history = this.#services.history!;
    const generation = instance.dataLoadGeneration;
    instance.dataLoadingSignature = signature;
    const current = () => this.#instances.get(instance.config.instanceId) === instance && instance.dataLoadGeneration === generation;
    Promise.all(
      requests.map(async (request) => {
        const adjustment = request.adjustment === 'current' ? selection.adjustment : request.adjustment;
        const bars = await history(selection, { ...request, adjustment: adjustment as DataRequest['adjustment'] });
        const snapshot: DataSnapshot = Object.freeze({
          key: request.key,
          resolution: request.resolution,
          adjustment,
          bars: Object.freeze(bars.map((bar) => Object.freeze({ ...bar }))),
          capturedAtMs: this.#now(),
        });
        return snapshot;
      }),
    ).then(
      (snapshots) => {
        if (!current()) return;
        instance.dataSnapshots = new Map(snapshots.map((snapshot) => [snapshot.key, snapshot]));
        instance.dataSignature = signature;
        instance.dataLoadingSignature = null;
        instance.dataLastRefreshAt = this.#now();
        this.#rebuild(instance);
      },
      (error: unknown) => {
        if (!current()) return;
        instance.dataLoadingSignature = null;
        this.#fail(instance, 'data', error);
      },
    );
  }

  #maybeRefreshData(instance: Instance, event: BarsEvent): void {
    const selection = this.#selection;
    if (selection === null || this.#services.history === undefined || instance.definition.dataRequests === undefined) return;
    if (instance.failed || (event.reason !== 'realtime' && event.reason !== 'reconciliation')) return;
    if (instance.dataLoadingSignature !== null || this.#now() - instance.dataLastRefreshAt < DATA_REFRESH_MS) return;
    let requests: DataRequest[] | null;
    try {
      requests = this.#requests(instance);
    } catch (error) {
      this.#fail(instance, 'data', error);
      return;
    }
    if (requests === null || requests.length === 0) return;
    const signature = dataSignature(selection, requests);
    if (signature !== instance.dataSignature) return;
    instance.dataLoadGeneration += 1;
    this.#load(instance, selection, requests, signature);
  }
}
