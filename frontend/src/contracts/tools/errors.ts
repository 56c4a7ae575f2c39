// The error value of the capability layer, its closed list of reply codes
// and the frozen limits every component of the layer shares. The task
// runtime worker imports this folder too, so it imports nothing above it.

/** The codes that may leave a tool session; anything else is reported as "tool_failed". */
export const REPLY_CODES = Object.freeze([
  'invalid_request',
  'unsupported_version',
  'invalid_contract',
  'unknown_tool',
  'permission_denied',
  'write_requires_changeset',
  'context_stale',
  'request_conflict',
  'session_closed',
  'session_capacity',
  'busy',
  'cancelled',
  'timeout',
  'invalid_output',
  'tool_failed',
  'not_awaiting_approval',
  'data_not_ready',
  'invalid_chart_data',
  'snapshot_unavailable',
  'snapshot_capacity',
  'field_unavailable',
  'numeric_overflow',
  'drawing_conflict',
  'drawing_unavailable',
  'drawing_capacity',
  'drawing_host_failed',
  'changeset_unavailable',
  'changeset_state',
  'rollback_failed',
  'state_conflict',
  'storage_failed',
  'indicator_failed',
  'navigation_failed',
  'tool_changed',
  'registry_capacity',
] as const);

export type ReplyCode = (typeof REPLY_CODES)[number];

const replyCodes: ReadonlySet<string> = new Set(REPLY_CODES);

export function isReplyCode(code: unknown): code is ReplyCode {
  return typeof code === 'string' && replyCodes.has(code);
}

/** Limits of the whole layer. Components may lower them, never raise them. */
export const CAPABILITY_LIMITS = Object.freeze({
  maxRequestBytes: 16_777_216,
  maxOutputBytes: 1_048_576,
  maxJsonDepth: 32,
  maxJsonNodes: 30_000,
  maxTools: 1024,
  maxSessions: 32,
  maxRequestsPerSession: 4096,
  maxStoredBytesPerSession: 67_108_864,
  maxActiveGlobal: 4,
  maxActivePerSession: 2,
  timeoutMs: 10_000,
});

export type CapabilityLimits = typeof CAPABILITY_LIMITS;

/** A refusal of the capability layer: its message is its code. */
export class CapabilityError extends Error {
  readonly code: string;
  readonly details: unknown;

  constructor(code: string, details?: unknown) {
    super(code);
    this.name = 'CapabilityError';
    this.code = code;
    this.details = details;
  }
}

export type ValidationReason =
  | 'type_mismatch'
  | 'unsupported_value'
  | 'max_length_exceeded'
  | 'below_minimum'
  | 'above_maximum'
  | 'max_items_exceeded'
  | 'required_field_missing'
  | 'unexpected_field'
  // The reasons of the indicator inputs check.
  | 'unknown_field'
  | 'out_of_range'
  | 'step_mismatch'
  | 'invalid_color'
  | 'invalid_option';

/** A value that breaks its schema: always "invalid_request", with where and why. */
export class ValueValidationError extends CapabilityError {
  readonly path: string;
  readonly reason: string;
  readonly expected: string;

  constructor(path: string, reason: ValidationReason, expected: string) {
    super('invalid_request');
    this.name = 'ValueValidationError';
    this.path = path.slice(0, 512);
    this.reason = reason.slice(0, 256);
    this.expected = expected.slice(0, 1024);
  }
}

export function isCapabilityError(error: unknown): error is CapabilityError {
  return error instanceof CapabilityError;
}
