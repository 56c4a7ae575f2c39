// The symbol identity that tasks read in batches and write in results.

import { isMarketSymbol } from '../user-data/symbols';
import { TaskError } from './errors';
import { requireExactFields } from './value';

export type SymbolKind = 'stock' | 'etf' | 'index' | 'crypto' | 'prediction';

export interface SymbolIdentity {
  readonly providerId: string;
  readonly symbol: string;
  readonly kind: SymbolKind;
  readonly name: string;
}

const SYMBOL_KINDS: readonly string[] = ['stock', 'etf', 'index', 'crypto', 'prediction'];
const IDENTITY_FIELDS = ['providerId', 'symbol', 'kind', 'name'];
const IDENTITY_REQUIRED = ['providerId', 'symbol', 'kind'];

/** The frozen identity; task_invalid_contract for the wrong fields, task_invalid_output for bad values. */
export function checkSymbolIdentity(value: unknown): SymbolIdentity {
  requireExactFields(value, IDENTITY_FIELDS, IDENTITY_REQUIRED);
  const { providerId, symbol, kind, name } = value;
  if (typeof providerId !== 'string' || providerId.length < 1 || providerId.length > 128) {
    throw new TaskError('task_invalid_output');
  }
  if (!isMarketSymbol(symbol) || typeof kind !== 'string' || !SYMBOL_KINDS.includes(kind)) {
    throw new TaskError('task_invalid_output');
  }
  if (name !== undefined && (typeof name !== 'string' || name.length > 256)) throw new TaskError('task_invalid_output');
  return Object.freeze({ providerId, symbol, kind: kind as SymbolKind, name: name ?? symbol });
}
