// The error value of the task side. The code is also the message; path,
// reason and expected name the exact field to repair and are cut to fixed
// lengths so that a failure never carries an unbounded guest text.

export const TASK_ERROR_CODES = Object.freeze([
  'task_async_unsupported',
  'task_busy',
  'task_cancelled',
  'task_capacity',
  'task_catalog_limit',
  'task_chart_unavailable',
  'task_closed',
  'task_conflict',
  'task_cursor_stalled',
  'task_data_failed',
  'task_data_timeout',
  'task_definition_changed',
  'task_draft_limit',
  'task_duplicate_symbol',
  'task_execution_timeout',
  'task_failed',
  'task_file_type',
  'task_history_unsupported',
  'task_invalid_contract',
  'task_invalid_cursor',
  'task_invalid_manifest',
  'task_invalid_output',
  'task_invalid_parameters',
  'task_invalid_protocol',
  'task_invalid_request',
  'task_invalid_source',
  'task_invalid_symbol',
  'task_invalid_universe',
  'task_library_limit',
  'task_library_unavailable',
  'task_memory_limit',
  'task_not_completed',
  'task_output_limit',
  'task_result_limit',
  'task_result_unavailable',
  'task_row_too_large',
  'task_runtime_error',
  'task_share_limit',
  'task_share_unavailable',
  'task_source_changed',
  'task_source_limit',
  'task_source_unavailable',
  'task_stack_limit',
  'task_storage_corrupt',
  'task_storage_failed',
  'task_storage_unavailable',
  'task_unavailable',
  'task_universe_limit',
  'task_unsupported_version',
  'task_validation_required',
  'task_venue_required',
  'task_wall_timeout',
  'task_worker_failed',
] as const);

export type TaskErrorCode = (typeof TASK_ERROR_CODES)[number];

const PATH_CHARS = 256;
const REASON_CHARS = 256;
const EXPECTED_CHARS = 512;
const CODE_PATTERN = /^task_[a-z_]{1,64}$/;

export interface TaskErrorDetail {
  path?: unknown;
  reason?: unknown;
  expected?: unknown;
}

function kept(text: unknown, limit: number): string | undefined {
  if (typeof text !== 'string' || text.length === 0) return undefined;
  return text.length > limit ? text.slice(0, limit) : text;
}

export class TaskError extends Error {
  readonly code: string;
  readonly path?: string;
  readonly reason?: string;
  readonly expected?: string;

  constructor(code: string, detail: TaskErrorDetail = {}) {
    super(code);
    this.name = 'TaskError';
    this.code = code;
    const path = kept(detail.path, PATH_CHARS);
    const reason = kept(detail.reason, REASON_CHARS);
    const expected = kept(detail.expected, EXPECTED_CHARS);
    if (path !== undefined) this.path = path;
    if (reason !== undefined) this.reason = reason;
    if (expected !== undefined) this.expected = expected;
  }
}

/** Every failure the task side records or reports passes through here. */
export function toTaskError(value: unknown): TaskError {
  if (value instanceof TaskError) return value;
  if (typeof value === 'string' && CODE_PATTERN.test(value)) return new TaskError(value);
  return new TaskError('task_failed');
}

export function isTaskErrorCode(text: unknown): text is string {
  return typeof text === 'string' && CODE_PATTERN.test(text);
}
