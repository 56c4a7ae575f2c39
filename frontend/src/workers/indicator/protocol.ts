// The messages between the page and the two indicator workers, and the data
// shapes they carry. Every message is structured-cloned, never code; every
// message carries protocolVersion 1 and is ignored otherwise.

export const INDICATOR_PROTOCOL_VERSION = 1;

/** One bar of the chart: time in seconds, amount optional. */
export interface IndicatorBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
  amount?: number;
}

export type UpdateReason = 'initial' | 'history' | 'realtime' | 'reconciliation' | string;

/** A per-bar realtime update of the chart (the latest state of one bar). */
export interface RealtimeBarUpdate {
  barTime: number;
  closed?: boolean;
  eventTimeMs?: number;
  [field: string]: unknown;
}

export interface DepthSnapshot {
  bids: unknown[];
  asks: unknown[];
  [field: string]: unknown;
}

/** A micro-batch of trade events since the last callback. */
export interface TradeBatch {
  events: unknown[];
  source?: string;
  streamEpoch?: number;
  subscriptionStartedAtMs?: number;
  resetReason?: string;
  capturedAtMs?: number;
  coverage?: string;
  completeSinceSubscriptionStart?: boolean;
  droppedSinceSubscriptionStart?: number;
  droppedByCallbackBudget?: number;
  truncated?: boolean;
  [field: string]: unknown;
}

export interface MarketStatus {
  state: 'connecting' | 'available' | 'disconnected' | 'degraded';
  [field: string]: unknown;
}

/** What the chart hands the supervisor whenever its bars change. */
export interface BarsEvent {
  reason: UpdateReason;
  bars: readonly IndicatorBar[];
  changedFrom: number;
  realtimeUpdates?: readonly RealtimeBarUpdate[];
  depth?: DepthSnapshot;
  trades?: TradeBatch;
  marketStatus?: MarketStatus;
}

export type BarsPatch =
  | { mode: 'replace-all'; bars: readonly IndicatorBar[] }
  | { mode: 'replace-from'; baseLength: number; from: number; bars: readonly IndicatorBar[] };

/** The event a worker receives: the changed tail of the bars plus order flow. */
export interface DataEvent {
  reason: UpdateReason;
  changedFrom: number;
  barsPatch: BarsPatch;
  realtimeUpdates?: readonly RealtimeBarUpdate[];
  depth?: DepthSnapshot;
  trades?: TradeBatch;
  marketStatus?: MarketStatus;
}

export interface PointerEvent {
  type: 'click' | 'hover' | 'leave';
  id: string;
  time: number | null;
  price: number | null;
  pane: string;
}

/** What the guest's create() sees of the host (besides the builders). */
export interface InstanceContext {
  instanceId: string;
  selection?: unknown;
  instrument?: unknown;
  theme?: unknown;
  data?: Record<string, unknown>;
  dataStatus?: Record<string, unknown>;
  [field: string]: unknown;
}

interface RequestHeader {
  protocolVersion: 1;
  instanceId: string;
  generation: number;
  requestId: number;
}

export type ExecutionRequest =
  | (RequestHeader & {
      type: 'create';
      source: string;
      inputs: Record<string, unknown>;
      context: InstanceContext;
      initialEvent: DataEvent;
    })
  | (RequestHeader & { type: 'update'; event: DataEvent })
  | (RequestHeader & { type: 'pointer'; event: PointerEvent })
  | (RequestHeader & { type: 'destroy' });

export interface LogEntry {
  phase: string;
  message: string;
}

export interface ExecutionTiming {
  reason: string;
  durationMs: number;
  budgetMs: number;
}

export type ExecutionFailureCode =
  | 'source_too_large'
  | 'definition_missing'
  | 'definition_duplicate'
  | 'unsupported_format_version'
  | 'unsupported_user_api_version'
  | 'invalid_definition'
  | 'runtime_exception'
  | 'execution_timeout'
  | 'memory_limit_exceeded'
  | 'stack_limit_exceeded'
  | 'async_not_supported'
  | 'output_limit_exceeded'
  | 'invalid_output'
  | 'worker_failed';

interface ReplyHeader {
  protocolVersion: 1;
  phase: string;
  instanceId: string;
  generation: number;
  requestId: number;
}

export type ExecutionSuccess = ReplyHeader & {
  type: 'success';
  output: { callbacks: readonly unknown[] };
  timing: ExecutionTiming;
  pointerEnabled?: boolean;
};

export type ExecutionFailure = ReplyHeader & {
  type: 'failure';
  code: ExecutionFailureCode | string;
  message: string;
  logs?: LogEntry[];
};

export type ExecutionReply = ExecutionSuccess | ExecutionFailure;

/**
 * Sent before the reply of a create once the worker's engine and bootstrap
 * are ready: the page starts the create's wall-clock limit there, since
 * start-up is never charged to the guest.
 */
export type ExecutionStarted = Omit<ReplyHeader, 'phase'> & { type: 'started'; phase: 'create' };

export interface ValidateRequest {
  protocolVersion: 1;
  type: 'validate-source';
  requestId: string;
  source: string;
}

export interface ValidationErrorDetail {
  code: string;
  message: string;
  field?: string;
  reason?: string;
  expected?: string;
  failureDetail?: string;
  line?: number;
  column?: number;
}

export type ValidationResult = { ok: true; manifest: unknown } | { ok: false; error: ValidationErrorDetail };

/** Sent once the validator's engine and bootstrap are ready, before the source runs. */
export interface ValidateStarted {
  protocolVersion: 1;
  type: 'validate-source-started';
  requestId: string;
}

export interface ValidateReply {
  protocolVersion: 1;
  type: 'validate-source-result';
  requestId: string;
  result: ValidationResult;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}
