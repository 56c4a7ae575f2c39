// The capability tools' only way to native market data: one query begun,
// executed and, when the call is cancelled or fails, cancelled at most once,
// so the native query entry is always released. Refusals leave as
// CapabilityErrors with the codes the tools report.

import type { CommandClient, HistoryResponse, QuoteResponse } from '../bridge/commands';
import { CapabilityError } from '../contracts/tools/errors';

export type QueryInput =
  | { operation: 'history'; providerId: string; symbol: string; kind: string; resolution: string; adjustment: string; count: number }
  | { operation: 'quote'; providerId: string; symbol: string; kind: string };

const QUERY_ID = /^[0-9a-f]{32}$/;

const QUERY_CODES: Readonly<Record<string, string>> = {
  busy: 'busy',
  cancelled: 'cancelled',
  timeout: 'timeout',
  invalid_output: 'invalid_output',
  invalid_request: 'invalid_request',
  invalid_symbol: 'invalid_request',
  unsupported_resolution: 'field_unavailable',
  unsupported_adjustment: 'field_unavailable',
  market_data_source_unavailable: 'field_unavailable',
  unsupported_provider: 'field_unavailable',
};

const CATALOG_CODES: Readonly<Record<string, string>> = {
  market_data_unavailable: 'data_not_ready',
  market_data_source_unavailable: 'data_not_ready',
  market_data_client_unavailable: 'data_not_ready',
  catalog_cursor_invalid: 'invalid_request',
  catalog_page_invalid: 'invalid_request',
  catalog_route_not_found: 'field_unavailable',
  unsupported_capability: 'field_unavailable',
  provider_contract_violation: 'invalid_output',
  invalid_market_data: 'invalid_output',
};

/** The bare code of a command rejection: its text, or the `code` of a rejection record. */
function rejectionCode(error: unknown): string | null {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object' && typeof (error as { code?: unknown }).code === 'string') {
    return (error as { code: string }).code;
  }
  return null;
}

function mapWith(table: Readonly<Record<string, string>>, error: unknown): CapabilityError {
  if (error instanceof CapabilityError) return error;
  const code = rejectionCode(error);
  return new CapabilityError(code !== null && Object.hasOwn(table, code) ? table[code]! : 'tool_failed');
}

export const mapQueryError = (error: unknown) => mapWith(QUERY_CODES, error);
export const mapCatalogError = (error: unknown) => mapWith(CATALOG_CODES, error);

export class MarketQueryClient {
  readonly #commands: CommandClient;

  constructor(commands: CommandClient) {
    this.#commands = commands;
  }

  async execute(input: QueryInput, signal: AbortSignal): Promise<HistoryResponse | QuoteResponse> {
    if (signal.aborted) throw new CapabilityError('cancelled');
    let queryId: unknown;
    try {
      queryId = await this.#commands.call('market_query_begin', { input: { ...input } });
    } catch (error) {
      throw mapQueryError(error);
    }
    if (typeof queryId !== 'string' || !QUERY_ID.test(queryId)) throw new CapabilityError('invalid_output');
    const id = queryId;
    let cancelled = false;
    const cancel = () => {
      if (cancelled) return;
      cancelled = true;
      this.#commands.call('market_query_cancel', { queryId: id }).catch(() => {});
    };
    signal.addEventListener('abort', cancel);
    try {
      if (signal.aborted) throw new CapabilityError('cancelled');
      const reply = await this.#commands.call('market_query_execute', { queryId: id });
      if (signal.aborted) throw new CapabilityError('cancelled');
      return reply;
    } catch (error) {
      cancel();
      throw mapQueryError(error);
    } finally {
      signal.removeEventListener('abort', cancel);
    }
  }
}
