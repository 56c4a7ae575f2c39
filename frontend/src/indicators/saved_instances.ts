// The saved instance list: every trusted and user instance on the chart with
// its inputs, visibility, menu order and pane layout, kept as JSON under one
// mirrored workspace key. Entries that cannot run now (a user indicator
// whose source is missing or changed, an unknown trusted indicator) stay as
// unresolved entries, untouched, and are written back as they were; nothing
// the user configured is lost. Loading never fails: anything unreadable
// falls back to the built-ins active in the older chart settings.

import { isPlainObject } from './definition';
import type { IndicatorRegistry } from './registry';

export const INDICATOR_INSTANCES_KEY = 'corvane-zozi.indicators.v1';

export interface PaneState {
  key: string;
  renderOrder: number;
  height: number;
}

export interface InstanceEntry {
  instanceId: string;
  indicatorId: string;
  indicatorVersion: number;
  runtimeKind?: 'trusted' | 'user';
  sourceHash?: string;
  visible: boolean;
  menuOrder: number;
  panes: PaneState[];
  inputs: Record<string, unknown>;
}

export type OverlayItem = { type: 'volume' } | { type: 'indicator'; instanceId: string };

export interface SavedInstances {
  instances: InstanceEntry[];
  /** Raw entries kept as stored. */
  unresolvedEntries: unknown[];
  mainOverlayOrder: OverlayItem[];
}

/** A library record as far as resolving needs it. */
export interface ResolvableRecord {
  id: unknown;
  sourceHash: unknown;
  indicatorVersion: unknown;
}

const HASH = /^[0-9a-f]{64}$/;

function validPanes(value: unknown): value is PaneState[] {
  return (
    Array.isArray(value) &&
    value.every(
      (pane) =>
        isPlainObject(pane) &&
        typeof pane.key === 'string' &&
        pane.key !== 'main' &&
        Number.isInteger(pane.renderOrder) &&
        typeof pane.height === 'number' &&
        Number.isFinite(pane.height) &&
        pane.height >= 0,
    )
  );
}

/** The entry when it passes the field rules, else null. */
export function checkInstanceEntry(value: unknown): InstanceEntry | null {
  if (!isPlainObject(value)) return null;
  const { instanceId, indicatorId, indicatorVersion, runtimeKind, sourceHash, visible, menuOrder, panes, inputs } = value;
  if (typeof instanceId !== 'string' || instanceId.trim() === '' || typeof indicatorId !== 'string') return null;
  if (!Number.isInteger(indicatorVersion) || (indicatorVersion as number) < 1) return null;
  if (runtimeKind !== undefined && runtimeKind !== 'trusted' && runtimeKind !== 'user') return null;
  if (runtimeKind === 'user' ? typeof sourceHash !== 'string' || !HASH.test(sourceHash) : sourceHash !== undefined) return null;
  if (typeof visible !== 'boolean' || !Number.isInteger(menuOrder) || !validPanes(panes) || !isPlainObject(inputs)) {
    return null;
  }
  // Earlier versions saved a pane's height before the chart had laid it out,
  // as 0: such a pane comes back at its default height.
  if (panes.some((pane) => pane.height === 0)) {
    return { ...(value as unknown as InstanceEntry), panes: panes.filter((pane) => pane.height > 0) };
  }
  return value as unknown as InstanceEntry;
}

function validOverlayOrder(value: unknown): value is OverlayItem[] {
  return (
    Array.isArray(value) &&
    value.every(
      (item) =>
        isPlainObject(item) &&
        (item.type === 'volume' || (item.type === 'indicator' && typeof item.instanceId === 'string')),
    )
  );
}

const byMenuOrder = (a: InstanceEntry, b: InstanceEntry) => a.menuOrder - b.menuOrder;
const overlayOf = (instances: readonly InstanceEntry[]): OverlayItem[] => [
  { type: 'volume' },
  ...instances.map((entry) => ({ type: 'indicator' as const, instanceId: entry.instanceId })),
];

/** "ma" for "builtin.ma", "{id}:1" otherwise; later instances the first free "{id}:n" from 2. */
export function nextInstanceId(indicatorId: string, taken: ReadonlySet<string>): string {
  const first = indicatorId.startsWith('builtin.') ? indicatorId.slice('builtin.'.length) : `${indicatorId}:1`;
  if (!taken.has(first)) return first;
  for (let n = 2; ; n += 1) {
    const id = `${indicatorId}:${n}`;
    if (!taken.has(id)) return id;
  }
}

export function loadIndicatorInstances(
  storage: Pick<Storage, 'getItem'>,
  registry: Pick<IndicatorRegistry, 'get'>,
  legacyActiveIds: readonly string[] = [],
  legacyHiddenIds: readonly string[] = [],
): SavedInstances {
  let parsed: unknown = null;
  try {
    const text = storage.getItem(INDICATOR_INSTANCES_KEY);
    if (text !== null) parsed = JSON.parse(text);
  } catch {
    parsed = null;
  }
  if (isPlainObject(parsed) && parsed.schemaVersion === 1 && Array.isArray(parsed.instances)) {
    const instances: InstanceEntry[] = [];
    const unresolvedEntries: unknown[] = [];
    const seen = new Set<string>();
    for (const raw of parsed.instances) {
      const entry = checkInstanceEntry(raw);
      const trusted = entry !== null && (entry.runtimeKind ?? 'trusted') === 'trusted';
      if (trusted && registry.get(entry.indicatorId) !== undefined && !seen.has(entry.instanceId)) {
        seen.add(entry.instanceId);
        instances.push(entry);
      } else {
        unresolvedEntries.push(raw);
      }
    }
    instances.sort(byMenuOrder);
    const mainOverlayOrder = validOverlayOrder(parsed.mainOverlayOrder) ? parsed.mainOverlayOrder : overlayOf(instances);
    return { instances, unresolvedEntries, mainOverlayOrder };
  }
  const instances: InstanceEntry[] = [];
  const hidden = new Set(legacyHiddenIds);
  legacyActiveIds.forEach((short, position) => {
    const indicatorId = short.startsWith('builtin.') ? short : `builtin.${short}`;
    const definition = registry.get(indicatorId);
    if (definition === undefined) return;
    instances.push({
      instanceId: nextInstanceId(indicatorId, new Set(instances.map((entry) => entry.instanceId))),
      indicatorId,
      indicatorVersion: definition.indicatorVersion,
      visible: !hidden.has(short),
      menuOrder: position,
      panes: [],
      inputs: {},
    });
  });
  return { instances, unresolvedEntries: [], mainOverlayOrder: overlayOf(instances) };
}

/** Writes the list; answers false when the storage refuses. */
export function saveIndicatorInstances(storage: Pick<Storage, 'setItem'>, list: SavedInstances): boolean {
  try {
    storage.setItem(
      INDICATOR_INSTANCES_KEY,
      JSON.stringify({
        schemaVersion: 1,
        instances: [...list.instances, ...list.unresolvedEntries],
        mainOverlayOrder: list.mainOverlayOrder,
      }),
    );
    return true;
  } catch {
    return false;
  }
}

export function resolveUserEntries(
  unresolvedEntries: readonly unknown[],
  libraryRecords: readonly ResolvableRecord[],
  takenInstanceIds: Iterable<string>,
): { instances: InstanceEntry[]; unresolvedEntries: unknown[] } {
  const byId = new Map<string, ResolvableRecord | null>();
  for (const record of libraryRecords) {
    const usable =
      typeof record.id === 'string' &&
      typeof record.sourceHash === 'string' &&
      HASH.test(record.sourceHash) &&
      Number.isInteger(record.indicatorVersion) &&
      (record.indicatorVersion as number) >= 1;
    if (!usable) continue;
    const id = record.id as string;
    byId.set(id, byId.has(id) ? null : record);
  }
  const taken = new Set(takenInstanceIds);
  const instances: InstanceEntry[] = [];
  const still: unknown[] = [];
  for (const raw of unresolvedEntries) {
    const entry = checkInstanceEntry(raw);
    const record = entry === null || entry.runtimeKind !== 'user' ? undefined : byId.get(entry.indicatorId);
    if (
      entry !== null &&
      record !== undefined &&
      record !== null &&
      record.sourceHash === entry.sourceHash &&
      record.indicatorVersion === entry.indicatorVersion &&
      !taken.has(entry.instanceId)
    ) {
      taken.add(entry.instanceId);
      instances.push(entry);
    } else {
      still.push(raw);
    }
  }
  instances.sort(byMenuOrder);
  return { instances, unresolvedEntries: still };
}
