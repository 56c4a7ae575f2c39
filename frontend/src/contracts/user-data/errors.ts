// The error value of the connector layer: its message is its code, with up
// to four detail texts, each cut to its length and dropped when empty.

const DETAIL_CHARS = Object.freeze({ path: 256, reason: 256, expected: 512, failureDetail: 512 });

export interface DataErrorDetails {
  path?: string | undefined;
  reason?: string | undefined;
  expected?: string | undefined;
  failureDetail?: string | undefined;
}

export type DetailKey = keyof typeof DETAIL_CHARS;
export const DETAIL_KEYS = Object.freeze(Object.keys(DETAIL_CHARS) as DetailKey[]);

function kept(value: unknown, chars: number): string | undefined {
  return typeof value === 'string' && value.length > 0 ? value.slice(0, chars) : undefined;
}

export class DataError extends Error {
  readonly code: string;
  declare readonly path?: string;
  declare readonly reason?: string;
  declare readonly expected?: string;
  declare readonly failureDetail?: string;

  constructor(code: string, details: DataErrorDetails = {}) {
    super(code);
    this.name = 'DataError';
    this.code = code;
    for (const key of DETAIL_KEYS) {
      const value = kept(details[key], DETAIL_CHARS[key]);
      if (value !== undefined) (this as { -readonly [K in DetailKey]?: string })[key] = value;
    }
  }

  /** The set detail fields, for messages and replies. */
  details(): DataErrorDetails {
    const out: DataErrorDetails = {};
    for (const key of DETAIL_KEYS) if (this[key] !== undefined) out[key] = this[key];
    return out;
  }
}

export type ValidationStage = 'validate' | 'sample_catalog' | 'sample_history' | 'finalize';

export class DataValidationError extends DataError {
  readonly stage: ValidationStage;

  constructor(code: string, stage: ValidationStage, details: DataErrorDetails = {}) {
    super(code, details);
    this.name = 'DataValidationError';
    this.stage = stage;
  }
}

const DATA_CODE = /^data_[a-z0-9_]{1,64}$/;

/** Any thrown value as a DataError: bare command codes keep their code, the rest is "data_failed". */
export function toDataError(error: unknown): DataError {
  if (error instanceof DataError) return error;
  if (typeof error === 'string' && DATA_CODE.test(error)) return new DataError(error);
  return new DataError('data_failed');
}
