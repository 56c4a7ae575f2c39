// The shape of a trusted indicator definition and the check every definition
// passes before it is registered. The check runs in a fixed order and stops
// at the first failure, throwing IndicatorDefinitionValidationError with a
// stable code, the message and the member at fault.

export const MAIN_PANE_KEY = 'main';

const ID_PATTERN = /^[a-z][a-z0-9]*(?:[._-][a-z0-9]+)+$/;
export const MARKET_KINDS = ['stock', 'etf', 'index', 'crypto'] as const;
export const TRADE_EVENT_KINDS = ['trade', 'aggregate-trade'] as const;
const INPUT_TYPES = ['number', 'boolean', 'color', 'text', 'select'] as const;

export type TradeEventKind = (typeof TRADE_EVENT_KINDS)[number];
export type LocalizedText = string | { 'zh-CN': string; 'en-US': string };
export type InputValue = number | boolean | string;

export interface InputCommon {
  title: LocalizedText;
  group?: LocalizedText;
  tooltip?: LocalizedText;
  inline?: string;
  activeWhen?: { field: string; equals: InputValue };
}

export type InputDefinition = InputCommon &
  (
    | { type: 'number'; default: number; min?: number; max?: number; step?: number }
    | { type: 'boolean'; default: boolean }
    | { type: 'color'; default: string }
    | { type: 'text'; default: string; maxLength?: number }
    | { type: 'select'; default: string; options: ReadonlyArray<{ value: string; label: LocalizedText }> }
  );

export interface IndicatorSupports {
  seriesKinds: readonly ['ohlcv'];
  marketKinds?: readonly string[];
  requires?: { depth?: boolean; trades?: readonly TradeEventKind[] };
}

export type ResolvedInputs = Readonly<Record<string, InputValue>>;

export interface IndicatorDefinition<Context = unknown, Execution = unknown, Selection = unknown> {
  id: string;
  apiVersion: 1;
  indicatorVersion: number;
  name: LocalizedText;
  description?: LocalizedText;
  author?: string;
  supports: IndicatorSupports;
  inputs: Readonly<Record<string, InputDefinition>>;
  create(context: Context, inputs: ResolvedInputs): Execution;
  migrateInputs?(stored: Record<string, unknown>, storedVersion: number): Record<string, unknown>;
  dataRequests?(inputs: ResolvedInputs, selection: Selection): unknown;
}

export type DefinitionErrorCode =
  | 'invalid-definition'
  | 'invalid-id'
  | 'unsupported-api-version'
  | 'invalid-indicator-version'
  | 'invalid-name'
  | 'invalid-input-schema'
  | 'invalid-input-definition'
  | 'invalid-input-range'
  | 'invalid-input-default'
  | 'invalid-select-options'
  | 'invalid-supports'
  | 'reserved-pane-key'
  | 'duplicate-id';

export class IndicatorDefinitionValidationError extends Error {
  override readonly name = 'IndicatorDefinitionValidationError';
  readonly code: DefinitionErrorCode;
  readonly indicatorId?: string;
  readonly field?: string;

  constructor(code: DefinitionErrorCode, message: string, details: { indicatorId?: string; field?: string } = {}) {
    super(message);
    this.code = code;
    if (details.indicatorId !== undefined) this.indicatorId = details.indicatorId;
    if (details.field !== undefined) this.field = details.field;
  }
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

const isNonEmptyText = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

export function isLocalizedText(value: unknown): value is LocalizedText {
  if (isNonEmptyText(value)) return true;
  return isPlainObject(value) && isNonEmptyText(value['zh-CN']) && isNonEmptyText(value['en-US']);
}

/** A value as messages show it: texts quoted as JSON, others as JSON or their plain form. */
export function renderValue(value: unknown): string {
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // no JSON form (a BigInt, a cycle)
  }
  return String(value);
}

/** The pane key, or a failure: not a non-empty text, or the main pane's key. */
export function checkPaneKey(key: unknown): string {
  if (!isNonEmptyText(key)) {
    throw new IndicatorDefinitionValidationError('invalid-definition', 'indicator pane key must be a non-empty string', {
      field: 'paneKey',
    });
  }
  if (key === MAIN_PANE_KEY) {
    throw new IndicatorDefinitionValidationError(
      'reserved-pane-key',
      `indicator pane key ${renderValue(key)} is reserved for the main pane`,
      { field: 'paneKey' },
    );
  }
  return key;
}

type Fail = (code: DefinitionErrorCode, message: string, field?: string) => never;

function failFor(indicatorId: string | undefined): Fail {
  return (code, message, field) => {
    const details: { indicatorId?: string; field?: string } = {};
    if (indicatorId !== undefined) details.indicatorId = indicatorId;
    if (field !== undefined) details.field = field;
    throw new IndicatorDefinitionValidationError(code, message, details);
  };
}

function checkLocalized(value: unknown, label: string, fail: Fail, optional: boolean): void {
  if (optional && value === undefined) return;
  if (!isLocalizedText(value)) fail('invalid-name', `${label} must be a non-empty string or contain zh-CN and en-US text`);
}

function checkSupports(supports: unknown, id: string, fail: Fail): void {
  const prefix = `indicator ${id} supports`;
  if (
    !isPlainObject(supports) ||
    !Array.isArray(supports.seriesKinds) ||
    supports.seriesKinds.length !== 1 ||
    supports.seriesKinds[0] !== 'ohlcv'
  ) {
    fail('invalid-supports', `${prefix}.seriesKinds must be exactly ['ohlcv']`, 'supports');
  }
  const { marketKinds, requires } = supports;
  if (
    marketKinds !== undefined &&
    (!Array.isArray(marketKinds) || !marketKinds.every((kind) => (MARKET_KINDS as readonly unknown[]).includes(kind)))
  ) {
    fail('invalid-supports', `${prefix}.marketKinds contains an unsupported market kind`, 'supports.marketKinds');
  }
  if (requires === undefined) return;
  if (!isPlainObject(requires)) fail('invalid-supports', `${prefix}.requires must be an object`, 'supports.requires');
  if (requires.depth !== undefined && typeof requires.depth !== 'boolean') {
    fail('invalid-supports', `${prefix}.requires.depth must be boolean`, 'supports.requires.depth');
  }
  const trades = requires.trades;
  if (trades === undefined) return;
  if (
    !Array.isArray(trades) ||
    trades.length === 0 ||
    !trades.every((kind) => (TRADE_EVENT_KINDS as readonly unknown[]).includes(kind))
  ) {
    fail('invalid-supports', `${prefix}.requires.trades must contain supported trade event kinds`, 'supports.requires.trades');
  }
  if (new Set(trades).size !== trades.length) {
    fail('invalid-supports', `${prefix}.requires.trades must not contain duplicates`, 'supports.requires.trades');
  }
}

function checkInputMembers(input: Record<string, unknown>, label: string, name: string, fail: Fail): void {
  const inputFail: (code: DefinitionErrorCode, tail: string) => never = (code, tail) => fail(code, `${label} ${tail}`, name);
  switch (input.type) {
    case 'number': {
      for (const member of ['default', 'min', 'max', 'step'] as const) {
        const value = input[member];
        if ((member === 'default' || value !== undefined) && !(typeof value === 'number' && Number.isFinite(value))) {
          inputFail('invalid-input-definition', `${member} must be a finite number`);
        }
      }
      const { min, max, step } = input as { min?: number; max?: number; step?: number; default: number };
      if (min !== undefined && max !== undefined && min > max) inputFail('invalid-input-range', 'min must not exceed max');
      if (step !== undefined && step <= 0) inputFail('invalid-input-range', 'step must be greater than zero');
      const value = input.default as number;
      if ((min !== undefined && value < min) || (max !== undefined && value > max)) {
        inputFail('invalid-input-default', `default ${renderValue(value)} is outside its range`);
      }
      return;
    }
    case 'boolean':
      if (typeof input.default !== 'boolean') inputFail('invalid-input-default', 'boolean default must be a boolean');
      return;
    case 'color':
      if (!isNonEmptyText(input.default)) inputFail('invalid-input-default', 'color default must be a non-empty string');
      return;
    case 'text': {
      const { maxLength } = input;
      if (maxLength !== undefined && !(Number.isInteger(maxLength) && (maxLength as number) >= 0)) {
        inputFail('invalid-input-range', 'maxLength must be a non-negative integer');
      }
      if (typeof input.default !== 'string') inputFail('invalid-input-default', 'text default must be a string');
      if (maxLength !== undefined && (input.default as string).length > (maxLength as number)) {
        inputFail('invalid-input-default', 'text default exceeds maxLength');
      }
      return;
    }
    case 'select': {
      const { options } = input;
      if (!Array.isArray(options) || options.length === 0) {
        inputFail('invalid-select-options', 'select options must be a non-empty array');
      }
      const seen = new Set<string>();
      (options as unknown[]).forEach((option, i) => {
        if (!isPlainObject(option) || !isNonEmptyText(option.value)) {
          inputFail('invalid-select-options', `option ${i} must have a non-empty string value`);
        }
        checkLocalized(option.label, `${label} option ${i} label`, fail, false);
        if (seen.has(option.value)) inputFail('invalid-select-options', `has duplicate select option ${renderValue(option.value)}`);
        seen.add(option.value);
      });
      if (typeof input.default !== 'string' || !seen.has(input.default)) {
        inputFail('invalid-input-default', `select default ${renderValue(input.default)} is not present in options`);
      }
      return;
    }
    default:
      inputFail('invalid-input-definition', 'has an unsupported definition');
  }
}

function activeWhenMatches(target: Record<string, unknown>, equals: unknown): boolean {
  switch (target.type) {
    case 'number':
      return typeof equals === 'number';
    case 'boolean':
      return typeof equals === 'boolean';
    case 'color':
    case 'text':
      return typeof equals === 'string';
    case 'select':
      return (target.options as Array<{ value: string }>).some((option) => option.value === equals);
    default:
      return false;
  }
}

/** Checks an input table; `id` undefined shows "<unknown>" in the messages. */
export function checkInputs(inputs: unknown, id: string | undefined): void {
  const fail: Fail = failFor(id);
  const shown = id ?? '<unknown>';
  if (!isPlainObject(inputs)) fail('invalid-input-schema', `indicator ${shown} inputs must be an object`, 'inputs');
  const entries = Object.entries(inputs);
  for (const [name, input] of entries) {
    if (name.trim() === '') fail('invalid-input-schema', `indicator ${shown} input names must be non-empty`, name);
    const label = `indicator ${shown} input ${name}`;
    if (!isPlainObject(input) || !(INPUT_TYPES as readonly unknown[]).includes(input.type)) {
      fail('invalid-input-definition', `${label} has an unsupported definition`, name);
    }
    checkLocalized(input.title, `${label} title`, fail, false);
    checkLocalized(input.group, `${label} group`, fail, true);
    checkLocalized(input.tooltip, `${label} tooltip`, fail, true);
    if (input.inline !== undefined && !isNonEmptyText(input.inline)) {
      fail('invalid-input-definition', `${label} inline must be a non-empty string`, name);
    }
    checkInputMembers(input, label, name, fail);
  }
  for (const [name, input] of entries as Array<[string, Record<string, unknown>]>) {
    const rule = input.activeWhen;
    if (rule === undefined) continue;
    const label = `indicator ${shown} input ${name}`;
    const equals = isPlainObject(rule) ? rule.equals : undefined;
    if (
      !isPlainObject(rule) ||
      !isNonEmptyText(rule.field) ||
      rule.field === name ||
      !Object.hasOwn(inputs, rule.field) ||
      !['string', 'number', 'boolean'].includes(typeof equals)
    ) {
      fail('invalid-input-definition', `${label} activeWhen must reference another input and a scalar value`, name);
    }
    if (!activeWhenMatches(inputs[rule.field] as Record<string, unknown>, equals)) {
      fail('invalid-input-definition', `${label} activeWhen value must match the referenced input type`, name);
    }
  }
}

/** Checks a definition in the fixed order; returns it typed when it passes. */
export function checkDefinition(definition: unknown): IndicatorDefinition {
  if (!isPlainObject(definition)) {
    throw new IndicatorDefinitionValidationError('invalid-definition', 'indicator definition must be an object');
  }
  const id = definition.id;
  if (typeof id !== 'string' || !ID_PATTERN.test(id)) {
    throw new IndicatorDefinitionValidationError(
      'invalid-id',
      `indicator id ${renderValue(id)} must be lowercase, namespaced, and use only letters, numbers, ., _, or -`,
    );
  }
  const fail: Fail = failFor(id);
  if (definition.apiVersion !== 1) {
    fail(
      'unsupported-api-version',
      `indicator ${id} apiVersion ${renderValue(definition.apiVersion)} is not supported; expected 1`,
      'apiVersion',
    );
  }
  const version = definition.indicatorVersion;
  if (!Number.isInteger(version) || (version as number) < 1) {
    fail('invalid-indicator-version', `indicator ${id} indicatorVersion must be a positive integer`, 'indicatorVersion');
  }
  checkLocalized(definition.name, `indicator ${id} name`, fail, false);
  checkLocalized(definition.description, `indicator ${id} description`, fail, true);
  if (definition.author !== undefined && !isNonEmptyText(definition.author)) {
    fail('invalid-definition', `indicator ${id} author must be a non-empty string`, 'author');
  }
  checkSupports(definition.supports, id, fail);
  checkInputs(definition.inputs, id);
  if (typeof definition.create !== 'function') fail('invalid-definition', `indicator ${id} create must be a function`, 'create');
  if (definition.migrateInputs !== undefined && typeof definition.migrateInputs !== 'function') {
    fail('invalid-definition', `indicator ${id} migrateInputs must be a function`, 'migrateInputs');
  }
  return definition as unknown as IndicatorDefinition;
}
