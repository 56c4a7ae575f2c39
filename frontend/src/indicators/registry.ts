// The registry of trusted indicator definitions, and the rules the runtimes
// share: stored inputs resolved against a definition, whether a definition
// applies to the chart, and the instrument facts an indicator is told.

import {
  IndicatorDefinitionValidationError,
  checkDefinition,
  isPlainObject,
  renderValue,
  type IndicatorDefinition,
  type InputDefinition,
  type InputValue,
  type ResolvedInputs,
} from './definition';

export interface DefinitionMetadata {
  id: string;
  apiVersion: 1;
  indicatorVersion: number;
  name: IndicatorDefinition['name'];
  description?: IndicatorDefinition['description'];
  supports: IndicatorDefinition['supports'];
}

export class IndicatorRegistry {
  readonly #definitions = new Map<string, IndicatorDefinition>();

  constructor(definitions: readonly unknown[] = []) {
    this.registerAll(definitions);
  }

  register(definition: unknown): IndicatorDefinition {
    const checked = checkDefinition(definition);
    if (this.#definitions.has(checked.id)) {
      throw new IndicatorDefinitionValidationError('duplicate-id', `indicator id ${renderValue(checked.id)} is already registered`, {
        indicatorId: checked.id,
        field: 'id',
      });
    }
    this.#definitions.set(checked.id, checked);
    return checked;
  }

  registerAll(definitions: readonly unknown[]): void {
    for (const definition of definitions) this.register(definition);
  }

  get(id: string): IndicatorDefinition | undefined {
    return this.#definitions.get(id);
  }

  has(id: string): boolean {
    return this.#definitions.has(id);
  }

  unregister(id: string): boolean {
    return this.#definitions.delete(id);
  }

  /** Every definition by id in code-unit order. */
  list(): IndicatorDefinition[] {
    return [...this.#definitions.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  listMetadata(): DefinitionMetadata[] {
    return this.list().map((definition) => {
      const metadata: DefinitionMetadata = {
        id: definition.id,
        apiVersion: definition.apiVersion,
        indicatorVersion: definition.indicatorVersion,
        name: definition.name,
        supports: definition.supports,
      };
      if (definition.description !== undefined) metadata.description = definition.description;
      return metadata;
    });
  }
}

export interface DefinitionModule {
  file: string;
  load(): unknown;
}

/**
 * Registers further definition modules compiled into the page, in file-name
 * order; one failing module never stops the others. Returns the failures.
 */
export function registerModules(
  registry: IndicatorRegistry,
  modules: readonly DefinitionModule[],
): Array<{ file: string; error: string }> {
  const failures: Array<{ file: string; error: string }> = [];
  for (const module of [...modules].sort((a, b) => a.file.localeCompare(b.file))) {
    try {
      const definition = registry.register(module.load());
      console.info('indicator.registered', { file: module.file, indicatorId: definition.id });
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      console.warn('indicator.registration_failed', { file: module.file, error: text });
      failures.push({ file: module.file, error: text });
    }
  }
  return failures;
}

function isValidInput(input: InputDefinition, value: unknown): value is InputValue {
  switch (input.type) {
    case 'number':
      return (
        typeof value === 'number' &&
        Number.isFinite(value) &&
        (input.min === undefined || value >= input.min) &&
        (input.max === undefined || value <= input.max)
      );
    case 'boolean':
      return typeof value === 'boolean';
    case 'color':
      return typeof value === 'string' && value.trim() !== '';
    case 'text':
      return typeof value === 'string' && (input.maxLength === undefined || value.length <= input.maxLength);
    case 'select':
      return typeof value === 'string' && input.options.some((option) => option.value === value);
  }
}

/**
 * The inputs an instance runs with: older stored inputs migrated first, then
 * each declared input's stored value when valid, else its default. Only the
 * stored object's own members are read; undeclared names are dropped.
 */
export function resolveIndicatorInputs(
  definition: IndicatorDefinition,
  stored?: unknown,
  storedVersion: number = definition.indicatorVersion,
): ResolvedInputs {
  let source: unknown = stored;
  if (storedVersion < definition.indicatorVersion && definition.migrateInputs !== undefined) {
    source = definition.migrateInputs(isPlainObject(stored) ? { ...stored } : {}, storedVersion);
  }
  const own = source !== null && typeof source === 'object' ? (source as Record<string, unknown>) : {};
  const resolved: Record<string, InputValue> = {};
  for (const [name, input] of Object.entries(definition.inputs)) {
    const value = Object.hasOwn(own, name) ? own[name] : undefined;
    resolved[name] = isValidInput(input, value) ? value : input.default;
  }
  return Object.freeze(resolved);
}

/** The order-flow facts of a provider (the order-flow feed gives them). */
export interface MarketFacts {
  depth: { supported: boolean };
  trades: { supported: boolean; eventKinds: readonly string[] };
}

export interface SelectionKinds {
  seriesKind: string;
  marketKind: string;
}

/** Whether an indicator may run on the chart. */
export function appliesToSelection(definition: IndicatorDefinition, selection: SelectionKinds, facts: MarketFacts): boolean {
  if (selection.seriesKind !== 'ohlcv' || selection.marketKind === 'prediction') return false;
  const { marketKinds, requires } = definition.supports;
  if (marketKinds !== undefined && !marketKinds.includes(selection.marketKind)) return false;
  if (requires === undefined) return true;
  if (requires.depth === true && !facts.depth.supported) return false;
  if (requires.trades !== undefined && !requires.trades.some((kind) => facts.trades.eventKinds.includes(kind))) return false;
  return true;
}

export interface InstrumentInfo {
  priceTick: number | null;
  timeZone: string;
  tradingCalendar: string | null;
}

/** The instrument facts handed to every indicator. */
export function instrumentInfo(selection: {
  symbol: { venue?: string; exchange?: string };
  marketKind: string;
}): Readonly<InstrumentInfo> {
  if (selection.marketKind === 'crypto' || selection.marketKind === 'prediction') {
    return Object.freeze({ priceTick: null, timeZone: 'UTC', tradingCalendar: '24/7' });
  }
  const venue = (selection.symbol.venue || selection.symbol.exchange || '').toUpperCase();
  const tradingCalendar = venue.includes('BJ') ? 'XBSE' : venue.includes('SZ') ? 'XSHE' : venue.includes('SH') ? 'XSHG' : null;
  return Object.freeze({
    priceTick: selection.marketKind === 'etf' ? 0.001 : 0.01,
    timeZone: 'Asia/Shanghai',
    tradingCalendar,
  });
}
