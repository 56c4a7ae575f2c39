// The one reader for command rejections. Native commands reject either with
// an AppError object {code, message} or with a bare code string ("data_…");
// the bridge's own failures use the object form too.

export interface Rejection {
  /** Stable snake_case code to branch on; null when the rejection has none. */
  code: string | null;
  /** Text to show. */
  message: string;
}

/** A failure raised by the bridge itself (never by a command). */
export interface BridgeFailure {
  code: BridgeFailureCode;
  message: string;
}

export type BridgeFailureCode =
  | 'bridge_unavailable'
  | 'bridge_timeout'
  | 'bridge_page_gone'
  | 'bridge_stale_reply'
  | 'bridge_bad_reply'
  | 'bridge_bad_args'
  | 'bridge_transport_failed';

export function bridgeFailure(code: BridgeFailureCode, message: string): BridgeFailure {
  return { code, message };
}

const CODE_PATTERN = /^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$/;

/** True for text that has the shape of an error code ("workspace_invalid_key"). */
export function isErrorCode(text: string): boolean {
  return CODE_PATTERN.test(text);
}

function textOf(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason !== null && typeof reason === 'object' && !(reason instanceof Error)) {
    try {
      const json = JSON.stringify(reason);
      if (typeof json === 'string') return json;
    } catch {
      // fall through to String()
    }
  }
  try {
    return String(reason);
  } catch {
    return 'unknown failure';
  }
}

export function readRejection(reason: unknown): Rejection {
  if (typeof reason === 'string') {
    return { code: isErrorCode(reason) ? reason : null, message: reason };
  }
  if (reason !== null && typeof reason === 'object') {
    const record = reason as { code?: unknown; message?: unknown };
    const code = typeof record.code === 'string' && record.code !== '' ? record.code : null;
    if (typeof record.message === 'string' && record.message !== '') {
      return { code, message: record.message };
    }
    if (code !== null) return { code, message: code };
  }
  return { code: null, message: textOf(reason) };
}

export function rejectionMessage(reason: unknown): string {
  return readRejection(reason).message;
}

export function rejectionCode(reason: unknown): string | null {
  return readRejection(reason).code;
}
