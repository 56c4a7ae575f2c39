// The native commands the page may call, each with its arguments and its
// reply. `call` is the typed form of `Bridge.invoke`: a command missing here
// or an argument of the wrong shape is a compile error. The list must equal
// the native command table (tests/unit/bridge/commands.test.ts checks it).

import type { Bridge, Channel, InvokeOptions } from './bridge';

export type SymbolKind = 'stock' | 'etf' | 'index' | 'crypto' | 'prediction';
export type Adjustment = 'none' | 'qfq';
export type MarketSeriesKind = 'ohlcv' | 'probability';

export interface ProviderCapabilities {
  catalog: boolean;
  history: boolean;
  quote: boolean;
  realtime: boolean;
  venues: string[];
  kinds: SymbolKind[];
  resolutions: string[];
  adjustments: Adjustment[];
}

export interface ProviderDescriptor {
  id: string;
  displayName: string;
  version: string;
  contractVersion: string;
  enabled: boolean;
  capabilities: ProviderCapabilities;
}

export interface MarketEdition {
  edition: string;
  defaultEnabledProviderIds: string[];
}

export interface PredictionMarketInfo {
  conditionId: string;
  outcome: string;
  opposingSymbol: string;
  description: string;
  resolutionSource: string;
  endDate: string;
  volume: number;
  liquidity: number;
  probability: number;
  change24h: number;
}

export interface CatalogEntry {
  providerId: string;
  symbol: string;
  name: string;
  kind: SymbolKind;
  baseAsset?: string | null;
  quoteAsset?: string | null;
  prediction?: PredictionMarketInfo | null;
}

export interface CatalogPage {
  symbols: CatalogEntry[];
  /** Left out on the last page. */
  nextCursor?: string | null;
}

export interface Bar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

export interface QuoteLevel {
  price: number;
  quantity: number;
}

export interface QuoteSnapshot {
  last: number;
  previousClose: number;
  open: number;
  high: number;
  low: number;
  volume: number;
  amount: number;
  receivedAt: number;
  bids: QuoteLevel[];
  asks: QuoteLevel[];
}

export interface HistoryResponse {
  symbol: string;
  seriesKind: MarketSeriesKind;
  bars: Bar[];
  points?: Array<{ time: number; value: number }>;
  quote?: QuoteSnapshot | null;
  diagnostics: HistoryDiagnostics;
}

export interface HistoryDiagnostics {
  source: string;
  host: string;
  latencyMs: number;
}

export interface QuoteResponse {
  providerId: string;
  symbol: string;
  source: string;
  quote: QuoteSnapshot;
}

export interface RecentTradesResponse {
  providerId: string;
  symbol: string;
  source: string;
  receivedAt: number;
  trades: Array<{
    tradeId: number;
    tradeTimeMs: number;
    price: number;
    quantity: number;
    transactionCount: number;
    side?: 'buy' | 'sell' | null;
  }>;
  diagnostics: unknown;
}

export interface HostProbe {
  host: string;
  ok: boolean;
  latencyMs: number | null;
  error: string | null;
}

/** Reply of ai_mcp_start: where the broker listens and how a client pairs with it. */
export interface McpRuntimeInfo {
  serverId: string;
  port: number;
  token: string;
  executable: string;
  runtimeFile: string;
}

/** A message on the channel given to ai_mcp_start. */
export interface McpConnectionEvent {
  serverId: string;
  connectionId: string;
  kind: 'opened' | 'message' | 'closed';
  sequence: number;
  message: string | null;
}

/** AI endpoint settings as the native side checks and stores them. */
export interface AiSettings {
  protocol: 'chat' | 'responses' | 'anthropic';
  endpoint: string;
  model: string;
  stream: boolean;
  tools: boolean;
  includeUsage: boolean;
  chatTokenField: string;
  maxTokens: number;
  timeoutSeconds: number;
  allowLocalHttp: boolean;
}

/** Argument `input` of ai_api_configure. */
export interface AiConfigure {
  settings: AiSettings;
  /** "" for a service without a key; null keeps the stored key. */
  key: string | null;
  remember: boolean;
  expectedRevision: string | null;
}

/** Reply of ai_api_configure and ai_api_load: the active profile. */
export interface SettingsSnapshot {
  revision: string;
  settings: AiSettings;
  hasKey: boolean;
  remembered: boolean;
}

/** Reply of ai_api_next: one decoded event of a model request. */
export type ApiEvent =
  | { kind: 'event' | 'json'; data: string; code?: undefined }
  | { kind: 'done'; data?: undefined; code?: undefined }
  | { kind: 'error'; code: string; data?: undefined };

interface InstrumentArgs {
  providerId: string;
  symbol: string;
  kind: SymbolKind;
}

type NoArgs = Record<string, never>;

/** Arguments and reply of every native command, by name. */
/** Bytes of a user-data file from `offset`; `size` is the whole file's at the time of the read. */
export interface UserDataFileChunk {
  data: number[];
  offset: number;
  revision: string;
  size: number;
}

/** One page of a user-data folder listing; `next` names the last entry when more remain. */
export interface UserDataDirectoryPage {
  entries: Array<{ kind: 'directory' | 'file' | 'link' | 'other'; name: string }>;
  next: string | null;
}

/** A saved user-data source as the list and the folder pick show it. */
export interface UserDataSourceSummary {
  id: string;
  name: string;
  revision: string;
  state: 'needs_directory' | 'ready' | 'disabled';
  hasConnector: boolean;
}

/** The state a user-data change gives its source. */
export interface UserDataSourceState {
  sourceId: string;
  revision: string;
  state: 'installed' | 'connector_removed' | 'removed' | 'enabled' | 'disabled';
}

export interface UserDataPreparedChange {
  ticketId: string;
  result: UserDataSourceState;
}

/** A result file prepared for saving; commit or roll back by its ticket. */
export interface PreparedResultFile {
  ticket: string;
  destination: string;
  displayPath: string;
  filename: string;
  bytes: number;
}

export interface Commands {
  // Workspace state
  workspace_state_load: { args: NoArgs; reply: Record<string, string> };
  workspace_state_set: { args: { key: string; value: string }; reply: null };
  workspace_state_remove: { args: { key: string }; reply: null };
  workspace_state_merge: { args: { entries: Record<string, string> }; reply: null };
  workspace_state_compare_exchange: {
    args: { key: string; expected: string | null; value: string | null };
    reply: boolean;
  };
  // Market data
  list_market_providers: { args: NoArgs; reply: ProviderDescriptor[] };
  get_market_edition: { args: NoArgs; reply: MarketEdition };
  set_market_provider_enabled: { args: { providerId: string; enabled: boolean }; reply: ProviderDescriptor };
  activate_history_incarnation: { args: { requestIncarnation: number }; reply: null };
  get_history_bars: {
    args: InstrumentArgs & {
      resolution: string;
      adjustment: Adjustment;
      count: number;
      includeQuote: boolean;
      requestIncarnation: number;
    };
    reply: HistoryResponse;
  };
  get_quote_snapshot: { args: InstrumentArgs; reply: QuoteResponse };
  get_tdx_recent_trades: { args: InstrumentArgs & { count: number }; reply: RecentTradesResponse };
  list_market_catalog: { args: { providerId: string; venue: string }; reply: CatalogEntry[] };
  list_market_catalog_page: {
    args: { providerId: string; venue: string; cursor: string | null; limit: number };
    reply: CatalogPage;
  };
  benchmark_hosts: { args: NoArgs; reply: { probes: HostProbe[] } };
  list_binance_spot_symbols: { args: NoArgs; reply: CatalogEntry[] };
  list_binance_usd_margined_symbols: { args: NoArgs; reply: CatalogEntry[] };
  // Realtime
  start_realtime_market: {
    args: { requestId: number; providerId: string; symbol: string; kind: SymbolKind; resolution: string };
    reply: null;
  };
  stop_realtime_market: { args: { requestId: number }; reply: null };
  report_realtime_render_health: {
    args: {
      requestId: number;
      symbol: string;
      resolution: string;
      barsReceived: number;
      barsApplied: number;
      barsCoalesced: number;
      depthReceived: number;
      tradesReceived: number;
      marketRenders: number;
      maxQueueMs: number;
      maxEventAgeMs: number;
      maxFrameMs: number;
      maxArrivalGapMs: number;
      maxApplyGapMs: number;
      fallbackFlushes: number;
    };
    reply: null;
  };
  // Market queries (main window only)
  market_query_begin: { args: { input: Record<string, unknown> }; reply: string };
  market_query_execute: { args: { queryId: string }; reply: HistoryResponse | QuoteResponse };
  market_query_cancel: { args: { queryId: string }; reply: null };
  // User data (reject with a bare "data_…" code)
  user_data_begin: { args: { input: Record<string, unknown> }; reply: string };
  user_data_cancel: { args: { requestId: string }; reply: null };
  user_data_execute: { args: { requestId: string }; reply: UserDataFileChunk | UserDataDirectoryPage };
  user_data_list: { args: NoArgs; reply: UserDataSourceSummary[] };
  user_data_pick: { args: { replacementId?: string | null }; reply: UserDataSourceSummary | null };
  user_data_source: { args: { sourceId: string; revision: string }; reply: string | null };
  user_data_prepare: { args: { sourceId: string; revision: string; change: Record<string, unknown> }; reply: UserDataPreparedChange };
  user_data_commit: { args: { ticketId: string }; reply: UserDataSourceState };
  user_data_rollback: { args: { ticketId: string }; reply: null };
  user_data_finish: { args: { ticketId: string }; reply: null };
  // AI API client
  ai_api_configure: { args: { input: AiConfigure }; reply: SettingsSnapshot };
  ai_api_load: { args: NoArgs; reply: SettingsSnapshot | null };
  ai_api_forget: { args: NoArgs; reply: null };
  ai_api_start: { args: { requestId: string; profileRevision: string; payload: unknown }; reply: null };
  ai_api_next: { args: { requestId: string }; reply: ApiEvent };
  ai_api_cancel: { args: { requestId: string }; reply: null };
  // AI result files
  ai_result_prepare: { args: { input: Record<string, unknown> }; reply: PreparedResultFile };
  ai_result_commit: { args: { ticket: string }; reply: null };
  ai_result_rollback: { args: { ticket: string }; reply: null };
  // MCP broker
  ai_mcp_enabled: { args: NoArgs; reply: boolean };
  ai_mcp_start: { args: { channel: Channel<McpConnectionEvent>; remember: boolean }; reply: McpRuntimeInfo };
  ai_mcp_stop: { args: { serverId: string; disable: boolean }; reply: null };
  ai_mcp_reset_credentials: { args: NoArgs; reply: null };
  ai_mcp_disconnect: { args: { serverId: string; connectionId: string }; reply: null };
  ai_mcp_finish: {
    args: { serverId: string; connectionId: string; sequence: number; response: string | null };
    reply: null;
  };
  ai_mcp_tools_changed: { args: { serverId: string; connectionId: string }; reply: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandReply<C extends CommandName> = Commands[C]['reply'];

/** Every command name, in the order of the native table's families. */
export const COMMAND_NAMES = Object.freeze([
  'workspace_state_load',
  'workspace_state_set',
  'workspace_state_remove',
  'workspace_state_merge',
  'workspace_state_compare_exchange',
  'list_market_providers',
  'get_market_edition',
  'set_market_provider_enabled',
  'activate_history_incarnation',
  'get_history_bars',
  'get_quote_snapshot',
  'get_tdx_recent_trades',
  'list_market_catalog',
  'list_market_catalog_page',
  'benchmark_hosts',
  'list_binance_spot_symbols',
  'list_binance_usd_margined_symbols',
  'start_realtime_market',
  'stop_realtime_market',
  'report_realtime_render_health',
  'market_query_begin',
  'market_query_execute',
  'market_query_cancel',
  'user_data_begin',
  'user_data_cancel',
  'user_data_execute',
  'user_data_list',
  'user_data_pick',
  'user_data_source',
  'user_data_prepare',
  'user_data_commit',
  'user_data_rollback',
  'user_data_finish',
  'ai_api_configure',
  'ai_api_load',
  'ai_api_forget',
  'ai_api_start',
  'ai_api_next',
  'ai_api_cancel',
  'ai_result_prepare',
  'ai_result_commit',
  'ai_result_rollback',
  'ai_mcp_enabled',
  'ai_mcp_start',
  'ai_mcp_stop',
  'ai_mcp_reset_credentials',
  'ai_mcp_disconnect',
  'ai_mcp_finish',
  'ai_mcp_tools_changed',
] as const satisfies readonly CommandName[]);

// Compile-time check that COMMAND_NAMES lists every key of Commands.
type Missing = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const everyCommandListed: [Missing] extends [never] ? true : Missing = true;
void everyCommandListed;

/** The object through which the page calls typed commands. */
export interface CommandClient {
  call<C extends CommandName>(cmd: C, args: CommandArgs<C>, options?: InvokeOptions): Promise<CommandReply<C>>;
}

export function commandClient(bridge: Pick<Bridge, 'invoke'>): CommandClient {
  return {
    call: (cmd, args, options) => bridge.invoke(cmd, args as Record<string, unknown>, options),
  };
}

/** What every realtime event names: its subscription and its stream. */
export interface RealtimeEventBase {
  requestId: number;
  providerId: string;
  symbol: string;
  resolution: string;
  /** Rises per stream; absent when the provider does not number its events. */
  sequence?: number | null;
}

export interface RealtimeBarEvent extends RealtimeEventBase {
  eventTimeMs: number;
  closed: boolean;
  bar: Bar;
  /** "kline", "aggTrade", "trade" or another provider tag. */
  source: string;
}

export interface RealtimePointEvent extends RealtimeEventBase {
  eventTimeMs: number;
  point: { time: number; value: number };
  source?: string;
}

export interface RealtimeDepthEvent extends RealtimeEventBase {
  eventTimeMs: number;
  bids: QuoteLevel[];
  asks: QuoteLevel[];
}

export interface RealtimeTradeEvent extends RealtimeEventBase {
  tradeId: number | string;
  firstTradeId?: number | null;
  lastTradeId?: number | null;
  tradeTimeMs: number;
  barTime: number;
  price: number;
  quantity: number;
  side?: 'buy' | 'sell' | null;
  flags?: unknown;
}

export interface RealtimeStatusEvent extends RealtimeEventBase {
  /** "connecting", "connected", "reconnecting" or another word for a degraded state. */
  status: string;
  message?: string | null;
}

/** Payload of every native event the page listens to, by name. */
export interface Events {
  'market-realtime-bar': RealtimeBarEvent;
  'market-realtime-point': RealtimePointEvent;
  'market-realtime-depth': RealtimeDepthEvent;
  'market-realtime-trade': RealtimeTradeEvent;
  'market-realtime-status': RealtimeStatusEvent;
}

export type EventName = keyof Events;

/** The typed form of `Bridge.listen`: the handler gets the event's payload. */
export interface EventClient {
  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<() => void>;
}

export function eventClient(bridge: Pick<Bridge, 'listen'>): EventClient {
  return {
    listen: (event, handler) => bridge.listen(event, (message) => handler(message.payload as Events[typeof event])),
  };
}
