// Main-series contributions: indicators colour the bars of the chart's own
// price series and put markers on it without touching that series. Each
// instance registers bar style providers and marker lists under its keys;
// the host merges those of the visible instances in a fixed order (priority,
// then instance id, then full key) and tells the page what to redraw.
//
// Main thread only. Bindings follow the chart host's protocol: begin, the
// indicator's creation, then finish or abort; handles of an older generation
// throw.

export type ChartKind = 'candles' | 'bars' | 'line' | 'area' | 'baseline';
export const CHART_KINDS: readonly ChartKind[] = ['candles', 'bars', 'line', 'area', 'baseline'];

export interface BarStyle {
  color?: string;
  borderColor?: string;
  wickColor?: string;
}

export interface StyledBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
}

export type BarStyleProvider = (bar: StyledBar, index: number) => BarStyle | null | undefined | void;

export interface IndicatorMarker {
  time: number;
  position: 'aboveBar' | 'belowBar' | 'inBar' | 'atPriceTop' | 'atPriceBottom' | 'atPriceMiddle';
  shape: 'circle' | 'square' | 'arrowUp' | 'arrowDown';
  color: string;
  price?: number;
  id?: string;
  text?: string;
  textColor?: string;
  tooltip?: string;
  size?: number;
  hitTest?: boolean;
}

export interface ContributionOptions {
  key: string;
  priority: number;
  chartKinds: readonly ChartKind[];
}

export interface BarStyleContribution {
  readonly key: string;
  setProvider(provider: BarStyleProvider | null): void;
  invalidateFrom(index: number): void;
}

export interface MarkerContribution {
  readonly key: string;
  set(markers: readonly IndicatorMarker[]): void;
}

export interface MainSeriesBinding {
  createBarStyleContribution(options: ContributionOptions): BarStyleContribution;
  createMarkerContribution(options: ContributionOptions): MarkerContribution;
}

interface BarStyleEntry {
  key: string;
  priority: number;
  chartKinds: ChartKind[];
  provider: BarStyleProvider | null;
}

interface MarkerEntry {
  key: string;
  priority: number;
  chartKinds: ChartKind[];
  markers: readonly IndicatorMarker[];
}

interface Instance {
  generation: number;
  visible: boolean;
  styles: Map<string, BarStyleEntry>;
  markers: Map<string, MarkerEntry>;
  claims: { styles: Set<string>; markers: Set<string> };
  snapshot: { styles: Map<string, BarStyleEntry>; markers: Map<string, MarkerEntry> } | null;
}

export interface ContributionPage {
  chartKind(): ChartKind;
  invalidateBars(fromIndex: number): void;
  invalidateMarkers(): void;
}

const byOrder = (
  a: { priority: number; instanceId: string; key: string },
  b: { priority: number; instanceId: string; key: string },
) => a.priority - b.priority || a.instanceId.localeCompare(b.instanceId) || a.key.localeCompare(b.key);

const NO_MARKERS: readonly IndicatorMarker[] = Object.freeze([]);

export class MainSeriesContributions {
  readonly #page: ContributionPage;
  readonly #instances = new Map<string, Instance>();
  /** Merged provider list of the chart kind it was merged for; dropped on every change. */
  #ordered: Array<BarStyleEntry> | null = null;
  #orderedKind: ChartKind | null = null;

  constructor(page: ContributionPage) {
    this.#page = page;
  }

  #instance(instanceId: string): Instance {
    let instance = this.#instances.get(instanceId);
    if (instance === undefined) {
      instance = {
        generation: 0,
        visible: true,
        styles: new Map(),
        markers: new Map(),
        claims: { styles: new Set(), markers: new Set() },
        snapshot: null,
      };
      this.#instances.set(instanceId, instance);
    }
    return instance;
  }

  #refresh(): void {
    this.#ordered = null;
    this.#page.invalidateMarkers();
    this.#page.invalidateBars(0);
  }

  #emptyAll(instance: Instance): void {
    for (const entry of instance.styles.values()) entry.provider = null;
    for (const entry of instance.markers.values()) entry.markers = NO_MARKERS;
  }

  beginBinding(instanceId: string): MainSeriesBinding {
    const instance = this.#instance(instanceId);
    instance.generation += 1;
    const generation = instance.generation;
    instance.snapshot = { styles: new Map(instance.styles), markers: new Map(instance.markers) };
    instance.claims.styles.clear();
    instance.claims.markers.clear();
    this.#emptyAll(instance);
    this.#refresh();
    const check = () => {
      if (instance.generation !== generation || this.#instances.get(instanceId) !== instance) {
        throw new Error(`indicator ${instanceId} main-series contribution belongs to a stale execution generation`);
      }
    };
    const fullKey = (key: unknown) => {
      if (typeof key !== 'string' || key.trim() === '') throw new Error('indicator contribution key must be non-empty');
      return `${instanceId}:${key}`;
    };
    return Object.freeze({
      createBarStyleContribution: ({ key, priority, chartKinds }: ContributionOptions): BarStyleContribution => {
        check();
        const full = fullKey(key);
        instance.claims.styles.add(full);
        let entry = instance.styles.get(full);
        if (entry === undefined) {
          entry = { key: full, priority, chartKinds: [...chartKinds], provider: null };
          instance.styles.set(full, entry);
        } else {
          entry.priority = priority;
          entry.chartKinds = [...chartKinds];
        }
        this.#ordered = null;
        const current = entry;
        return Object.freeze({
          key,
          setProvider: (provider: BarStyleProvider | null) => {
            check();
            current.provider = provider ?? null;
            this.#ordered = null;
          },
          invalidateFrom: (index: number) => {
            check();
            if (instance.visible) this.#page.invalidateBars(index);
          },
        });
      },
      createMarkerContribution: ({ key, priority, chartKinds }: ContributionOptions): MarkerContribution => {
        check();
        const full = fullKey(key);
        instance.claims.markers.add(full);
        let entry = instance.markers.get(full);
        if (entry === undefined) {
          entry = { key: full, priority, chartKinds: [...chartKinds], markers: NO_MARKERS };
          instance.markers.set(full, entry);
        } else {
          entry.priority = priority;
          entry.chartKinds = [...chartKinds];
        }
        const current = entry;
        return Object.freeze({
          key,
          set: (markers: readonly IndicatorMarker[]) => {
            check();
            current.markers = Object.freeze(markers.map((marker) => Object.freeze({ ...marker })));
            if (instance.visible) this.#page.invalidateMarkers();
          },
        });
      },
    });
  }

  finishBinding(instanceId: string): void {
    const instance = this.#instances.get(instanceId);
    if (instance === undefined) return;
    for (const key of instance.styles.keys()) if (!instance.claims.styles.has(key)) instance.styles.delete(key);
    for (const key of instance.markers.keys()) if (!instance.claims.markers.has(key)) instance.markers.delete(key);
    instance.snapshot = null;
    this.#refresh();
  }

  abortBinding(instanceId: string): void {
    const instance = this.#instances.get(instanceId);
    if (instance === undefined || instance.snapshot === null) return;
    instance.generation += 1;
    instance.styles = instance.snapshot.styles;
    instance.markers = instance.snapshot.markers;
    instance.snapshot = null;
    this.#emptyAll(instance);
    this.#refresh();
  }

  clear(instanceId: string): void {
    const instance = this.#instances.get(instanceId);
    if (instance === undefined) return;
    this.#emptyAll(instance);
    this.#refresh();
  }

  setVisible(instanceId: string, visible: boolean): void {
    const instance = this.#instance(instanceId);
    // Given again after every output: only a change re-merges the bars and markers.
    if (instance.visible === visible) return;
    instance.visible = visible;
    this.#refresh();
  }

  remove(instanceId: string): void {
    const instance = this.#instances.get(instanceId);
    if (instance === undefined) return;
    instance.generation += 1;
    this.#instances.delete(instanceId);
    this.#refresh();
  }

  #orderedProviders(): BarStyleEntry[] {
    const kind = this.#page.chartKind();
    if (this.#ordered !== null && this.#orderedKind === kind) return this.#ordered;
    this.#orderedKind = kind;
    const found: Array<BarStyleEntry & { instanceId: string }> = [];
    for (const [instanceId, instance] of this.#instances) {
      if (!instance.visible) continue;
      for (const entry of instance.styles.values()) {
        if (entry.provider !== null && entry.chartKinds.includes(kind)) found.push({ ...entry, instanceId });
      }
    }
    this.#ordered = found.sort(byOrder);
    return this.#ordered;
  }

  /** Whether any provider applies now (the page skips styling otherwise). */
  hasStyles(): boolean {
    return this.#orderedProviders().length > 0;
  }

  /** The chart shows another kind of main series: bars and markers are merged for it again. */
  chartKindChanged(): void {
    this.#refresh();
  }

  /** The merged style of a main-series bar: a later (higher priority) entry overrides the fields it gives. */
  styleFor(bar: StyledBar, index: number): BarStyle {
    const style: BarStyle = {};
    for (const entry of this.#orderedProviders()) {
      const part = entry.provider!(bar, index);
      if (part === null || part === undefined || typeof part !== 'object') continue;
      if (part.color !== undefined) style.color = part.color;
      if (part.borderColor !== undefined) style.borderColor = part.borderColor;
      if (part.wickColor !== undefined) style.wickColor = part.wickColor;
    }
    return style;
  }

  /** Every marker to show, ordered by time (stable within a time). */
  markerValues(): IndicatorMarker[] {
    const kind = this.#page.chartKind();
    const found: Array<MarkerEntry & { instanceId: string }> = [];
    for (const [instanceId, instance] of this.#instances) {
      if (!instance.visible) continue;
      for (const entry of instance.markers.values()) if (entry.chartKinds.includes(kind)) found.push({ ...entry, instanceId });
    }
    found.sort(byOrder);
    return found.flatMap((entry) => entry.markers).sort((a, b) => a.time - b.time);
  }
}
