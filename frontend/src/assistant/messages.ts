// Texts of the AI panel: the chat, history and settings pages, the MCP
// section, the user's message for each failure code and the label of each
// tool row. Each row holds the Chinese text and its English rendering.
import { defineEnglish, defineMessages } from '../i18n/messages';

type Rows = Record<string, readonly [zh: string, en: string]>;

const ROWS = {
  mcpSummary: ['连接外部 AI（MCP）', 'Connect outside AI (MCP)'],
  mcpNotice: [
    '给本机 Codex、Claude Code 等客户端使用。启用后复制一次配置到客户端即可。',
    'For local clients such as Codex and Claude Code. Once enabled, copy the configuration into the client once.',
  ],
  mcpApprovalNotice: [
    '外部客户端修改你的绘图、指标库、数据连接或任务，或写出结果文件时，需要你在这里允许；120 秒内未处理视为取消。',
    'When an outside client changes your drawings, indicator library, data connections or tasks, or writes a result file, you allow it here; no decision within 120 seconds cancels it.',
  ],
  mcpDisabled: ['本地连接未启用', 'Local connection is off'],
  mcpStart: ['启用本地 MCP', 'Enable local MCP'],
  mcpStop: ['关闭 MCP', 'Turn off MCP'],
  mcpReset: ['重置连接凭证', 'Reset connection credential'],
  mcpFormatLabel: ['配置格式', 'Configuration format'],
  mcpFormatCodex: ['Codex · TOML', 'Codex · TOML'],
  mcpFormatJson: ['Claude / 通用 · JSON', 'Claude / generic · JSON'],
  mcpCopy: ['复制连接配置', 'Copy connection configuration'],
  mcpEmpty: ['暂无客户端连接', 'No client connected'],
  mcpStarting: ['正在启用本地连接', 'Enabling the local connection'],
  mcpStarted: ['本地 MCP 已启用', 'Local MCP is on'],
  mcpStartFailed: ['本地 MCP 启动失败，请使用最新桌面开发版', 'Local MCP failed to start; use the latest desktop build'],
  mcpRestoreFailed: ['MCP 自动恢复失败，可手动重新启用', 'MCP could not be restored; enable it again by hand'],
  mcpStopping: ['正在停止 MCP', 'Stopping MCP'],
  mcpStopped: ['本地 MCP 已停止', 'Local MCP stopped'],
  mcpStopFailed: ['停止 MCP 未获确认，请重试', 'Stopping MCP was not confirmed; try again'],
  mcpResetting: ['正在重置 MCP 连接凭证', 'Resetting the MCP connection credential'],
  mcpResetDone: ['MCP 连接凭证已重置，请重新复制一次配置', 'MCP credential reset; copy the configuration again'],
  mcpResetFailed: ['重置 MCP 连接凭证失败，请重试', 'Resetting the MCP credential failed; try again'],
  mcpCopied: ['连接配置已复制，请粘贴到外部客户端的 MCP 设置', 'Configuration copied; paste it into the outside client’s MCP settings'],
  mcpCopyFailed: ['复制失败，请检查剪贴板权限', 'Copy failed; check the clipboard permission'],
  mcpDisconnect: ['断开', 'Disconnect'],
  mcpDisconnectFailed: ['断开连接未获确认，请停止本地服务', 'Disconnect was not confirmed; stop the local service'],
  accessPending: ['正在连接', 'Connecting'],
  accessAuthorized: ['已连接', 'Connected'],
  accessRevoked: ['连接不可用', 'Connection unavailable'],
  accessClosed: ['已断开', 'Disconnected'],
  approvalTitle: ['等待允许', 'Waiting for permission'],
  approvalAllow: ['允许', 'Allow'],
  approvalDeny: ['拒绝', 'Deny'],

  panelLabel: ['内置 AI 对话', 'Built-in AI chat'],
  chatPage: ['对话', 'Chat'],
  notConnected: ['尚未连接 AI', 'AI not connected'],
  taskOpen: ['任务', 'Tasks'],
  historyOpen: ['历史', 'History'],
  newChat: ['新对话', 'New chat'],
  newChatTitle: ['新建会话', 'Start a new conversation'],
  settingsOpen: ['设置', 'Settings'],
  transcript: ['对话记录', 'Conversation'],
  emptyTitle: ['有什么需要我帮你分析？', 'What would you like me to analyse?'],
  connect: ['连接 AI', 'Connect AI'],
  emptyHintReady: ['直接提问，或让我读取图表、计算和绘图。', 'Ask directly, or let me read the chart, compute and draw.'],
  emptyHintNoProfile: ['连接你的 AI 服务后，即可开始对话。', 'Connect your AI service to start chatting.'],
  approvals: ['待确认的操作', 'Operations awaiting confirmation'],
  resume: ['继续本次任务', 'Continue this task'],
  errorSettings: ['检查设置', 'Check settings'],
  promptLabel: ['消息', 'Message'],
  promptPlaceholder: ['发送消息，或描述你想分析的问题…', 'Send a message, or describe what you want to analyse…'],
  cancel: ['停止', 'Stop'],
  send: ['发送', 'Send'],
  composerHint: ['Enter 发送 · Shift + Enter 换行', 'Enter to send · Shift + Enter for a new line'],
  interrupted: ['此段回复未完成', 'This reply is incomplete'],
  toolDone: ['完成', 'done'],
  statusApprovals: ['等待你确认操作', 'Waiting for you to confirm an operation'],
  tailResumable: [
    '记录已保留。可手动继续，不会重复执行已完成的绘图；重新请求可能计费。',
    'The conversation is kept. You can continue by hand; finished drawings are not repeated; a new request may be billed.',
  ],
  tailFinal: [
    '记录已保留。可检查设置或新建对话；已提交的绘图不会自动撤销。',
    'The conversation is kept. Check the settings or start a new chat; committed drawings are not undone.',
  ],
  statusNeedsProfile: ['发送前请先保存 AI 配置。', 'Save the AI configuration before sending.'],
  statusRequesting: ['正在等待模型…', 'Waiting for the model…'],
  statusThinking: ['AI 正在思考…', 'The AI is thinking…'],
  statusReceiving: ['正在回复…', 'Replying…'],
  statusToolRunning: ['正在执行工具', 'Running a tool'],
  statusChartChanged: [
    '已切换图表，当前对话已保留；下一条消息会使用新图表。',
    'The chart changed; this conversation is kept and the next message uses the new chart.',
  ],
  composerFull: ['输入框内容已满，无法加入新的请求。', 'The message box is full; the request cannot be added.'],

  settingsPage: ['AI 设置', 'AI settings'],
  back: ['返回对话', 'Back to chat'],
  settingsNotice: [
    '选择服务商，填写模型和 API Key。连接细节会自动填写。',
    'Choose a provider and fill in the model and API key. Connection details are filled in for you.',
  ],
  preset: ['服务商', 'Provider'],
  presetQwen: ['通义千问', 'Qwen'],
  presetCustom: ['自定义服务', 'Custom service'],
  model: ['模型', 'Model'],
  modelPlaceholder: ['填写服务商提供的模型 ID', 'The model ID given by the provider'],
  keyPlaceholderKept: ['Key 已保留，无需重填；留空保持不变', 'Key kept; leave empty to keep it'],
  keyPlaceholderNew: ['粘贴 API Key；已连接时留空可保留', 'Paste the API key; when connected, leave empty to keep it'],
  advanced: ['高级设置', 'Advanced settings'],
  protocol: ['API 协议', 'API protocol'],
  protocolChat: ['Chat Completions 兼容', 'Chat Completions compatible'],
  protocolAnthropic: ['Anthropic Messages 兼容', 'Anthropic Messages compatible'],
  endpoint: ['完整请求地址（POST）', 'Full request address (POST)'],
  noKey: ['此服务不需要 Key', 'This service needs no key'],
  stream: ['流式回复', 'Streamed replies'],
  usage: ['请求流式用量统计（Chat 协议）', 'Request streamed usage (Chat protocol)'],
  tokenField: ['Chat 输出上限字段', 'Chat output limit field'],
  tokenFieldMax: ['max_tokens（多数兼容服务）', 'max_tokens (most compatible services)'],
  tokenFieldCompletion: ['max_completion_tokens（OpenAI）', 'max_completion_tokens (OpenAI)'],
  maxTokens: ['单次输出 Token 上限', 'Output token limit per reply'],
  timeout: ['连续无响应超时（秒）', 'Idle timeout (seconds)'],
  timeoutNotice: [
    '持续收到数据不会因空闲超时被打断；异常卡死的单次网络请求仍有 2 小时进程保护时限。',
    'A reply that keeps arriving is never cut by the idle timeout; a stuck request still ends after 2 hours.',
  ],
  localHttp: ['允许本机或内网 IP 的明文 HTTP', 'Allow plain HTTP to local or private IP addresses'],
  localHttpNotice: [
    '明文 HTTP 不加密数据和 Key。公网地址仍必须使用 HTTPS。',
    'Plain HTTP does not encrypt data or the key. Public addresses still need HTTPS.',
  ],
  save: ['保存并返回对话', 'Save and return to chat'],
  configNone: ['尚未配置 API', 'No API configured'],
  configDirty: ['配置有修改，保存后生效', 'Changes take effect once saved'],
  configSaving: ['正在保存配置', 'Saving the configuration'],
  configLoading: ['正在恢复已保存连接', 'Restoring the saved connection'],
  configReady: ['已配置', 'Configured'],
  configLegacy: ['旧连接需重新保存，以启用完整图表助手。', 'Save this older connection again to enable the full chart assistant.'],
  dataSourcesSummary: ['我的数据', 'My data'],
  dataSourcesPending: ['数据连接将在此处管理。', 'Data connections will be managed here.'],

  historyPage: ['历史对话', 'Conversation history'],
  historyNotice: [
    '历史对话保存在本机。重新打开历史后会重新绑定当前图表，不恢复旧图表权限，也不会自动重放以前的工具操作。',
    'Conversations are kept on this computer. A reopened conversation binds to the current chart; old chart permissions and tool operations are not replayed.',
  ],
  historyEmpty: ['暂无历史对话', 'No conversations yet'],
  historySaveFailed: ['对话历史未能保存到本机', 'The conversation could not be saved on this computer'],
  historyReadFailed: ['对话历史读取失败', 'The conversation history could not be read'],
  historyGone: ['这条历史对话已不可用', 'This conversation is no longer available'],
  historyOpenFailed: ['历史对话打开失败', 'The conversation could not be opened'],
  historyTrimmed: [
    '为不超出本机保存上限，已删除最早的 {count} 条历史对话。',
    'To stay within the storage limit on this computer, the {count} oldest conversations were deleted.',
  ],
  untitled: ['新对话', 'New chat'],
} as const satisfies Rows;

type Key = keyof typeof ROWS;

export const assistantMessages = defineMessages(
  'assistant',
  Object.fromEntries(Object.entries(ROWS).map(([key, [zh]]) => [key, zh])) as Record<Key, string>,
);
defineEnglish(assistantMessages, Object.fromEntries(Object.entries(ROWS).map(([key, [, en]]) => [key, en])) as Record<Key, string>);

/** The user's message for a failure code. */
const ERROR_ROWS: Rows = {
  tool_changed: ['工具已更新或卸载，旧操作未继续；AI 将按最新工具重新判断。', 'The tool was updated or removed; the old operation did not go on and the AI will decide again with the current tools.'],
  registry_capacity: ['当前工具目录达到资源预算，请停用不需要的扩展后重试。', 'The tool catalog is at its budget; turn off unneeded extensions and try again.'],
  state_conflict: ['内容已被其他操作更新，请重新读取后再修改。', 'Another operation changed this content; read it again before changing it.'],
  storage_failed: ['本地保存失败，请检查可用空间后重试。', 'Saving locally failed; check the free space and try again.'],
  indicator_failed: ['指标未能正常运行，请读取诊断或修改后重试；其他指标可继续使用。', 'The indicator did not run; read its diagnostics or change it and try again. Other indicators still work.'],
  navigation_failed: ['图表切换没有完成，请确认行情可用后重试。', 'The chart switch did not finish; make sure the market data is available and try again.'],
  rollback_failed: ['操作失败且未能完整恢复，请检查当前内容后再继续。', 'The operation failed and could not be fully undone; check the current content before going on.'],
  field_unavailable: ['这个品种、参数或功能当前不可用，请先查询实际支持的能力。', 'This symbol, parameter or feature is not available now; look up what is supported first.'],
  snapshot_unavailable: ['临时结果已过期或不属于当前会话，请重新获取。', 'The temporary result expired or belongs to another session; fetch it again.'],
  snapshot_capacity: ['临时结果占用已满，请释放不用的结果后再试。', 'Temporary results are full; release the unused ones and try again.'],
  busy: ['上一项操作尚未结束，请稍后重试。', 'The previous operation has not finished; try again shortly.'],
  tool_call_text_only: ['模型只输出了工具调用文字，没有实际执行。可以直接继续提问，或检查当前模型是否支持标准工具调用。', 'The model only wrote tool-call text; nothing ran. Ask again, or check whether the model supports standard tool calls.'],
  tool_loop_stopped: ['检测到模型连续重复执行相同工具且结果没有变化，已停止这一轮以避免死循环。可以直接继续提问，不需要新建会话。', 'The model kept repeating the same tool calls with unchanged results, so this round stopped to avoid a loop. You can keep asking; no new chat is needed.'],
  tool_repair_stopped: ['模型连续生成相同的无效工具参数，已停止这一轮以避免反复报错。当前对话仍可继续，不需要新建会话。', 'The model kept producing the same invalid tool arguments, so this round stopped. The conversation can go on; no new chat is needed.'],
  authentication_failed: ['API Key 无效或未获授权。', 'The API key is invalid or not authorised.'],
  access_denied: ['此账户或网络区域无权访问该服务。', 'This account or network region may not use the service.'],
  rate_or_quota_limit: ['服务商限流或额度不足；没有自动重试。', 'The provider rate-limited the request or the quota is used up; nothing was retried.'],
  endpoint_or_model_missing: ['请检查完整 API 地址和模型 ID。', 'Check the full API address and the model ID.'],
  provider_rejected_request: ['服务商拒绝了请求格式。请核对协议、Token 字段及流式用量选项。', 'The provider refused the request format. Check the protocol, the token field and the streamed usage option.'],
  provider_internal_error: ['服务商返回内部错误（HTTP 500）。当前对话已保留，可稍后继续。', 'The provider reported an internal error (HTTP 500). The conversation is kept; continue later.'],
  provider_bad_gateway: ['服务商上游网关异常（HTTP 502）。当前对话已保留，可稍后继续。', 'The provider’s upstream gateway failed (HTTP 502). The conversation is kept; continue later.'],
  provider_overloaded: ['服务商当前繁忙或过载（HTTP 503/529）。当前对话已保留，可稍后继续。', 'The provider is busy or overloaded (HTTP 503/529). The conversation is kept; continue later.'],
  provider_gateway_timeout: ['服务商上游请求超时（HTTP 504）。当前对话已保留，可稍后继续。', 'The provider’s upstream request timed out (HTTP 504). The conversation is kept; continue later.'],
  provider_unavailable: ['服务商返回 5xx 异常。当前对话已保留，可稍后继续。', 'The provider returned a 5xx error. The conversation is kept; continue later.'],
  network_error: ['无法连接配置的 API。请检查网络和完整请求地址。', 'The configured API cannot be reached. Check the network and the full request address.'],
  request_timeout: ['服务商长时间没有返回数据，请检查网络或稍后继续。', 'The provider sent nothing for a long time; check the network or continue later.'],
  request_deadline: ['本次网络请求持续超过 2 小时且仍未结束，已停止该请求；已完成的本地操作不会重放。', 'The request ran for more than 2 hours and was stopped; finished local operations are not replayed.'],
  model_output_limit: ['回复达到长度上限，并非连接断开。可在高级设置提高输出上限后再试；未完成的工具没有执行。', 'The reply reached its length limit; the connection did not break. Raise the output limit in the advanced settings and try again; unfinished tools did not run.'],
  redirect_blocked: ['API 返回了重定向，已阻止转发凭证。请填写最终请求地址。', 'The API answered with a redirect, which was not followed so the key stays safe. Enter the final request address.'],
  secure_storage_unavailable: ['系统凭证库不可用或未获许可，未降级为明文保存。', 'The system credential store is unavailable or not permitted; nothing was stored in plain text.'],
  secure_storage_capacity: ['配置超过系统凭证容量，请缩短配置或仅使用本次内存。', 'The configuration exceeds the credential store’s capacity; shorten it or keep it for this session only.'],
  secure_storage_invalid: ['已保存的配置损坏，未加载凭证。', 'The saved configuration is damaged; no credential was loaded.'],
  endpoint_change_requires_key: ['更换地址或协议时必须重新输入 Key，不能自动转用原凭证。', 'A new address or protocol needs the key entered again; the old credential is not carried over.'],
  configuration_stale: ['配置已变更或失效，请重新应用配置。', 'The configuration changed or expired; apply it again.'],
  invalid_configuration: ['请检查模型、地址、Token 上限和超时设置。', 'Check the model, address, token limit and timeout.'],
  api_key_required: ['请输入 API Key，或明确选择此服务不需要 Key。', 'Enter the API key, or tick that this service needs no key.'],
  invalid_api_key: ['Key 含无效字符或过长。', 'The key holds invalid characters or is too long.'],
  invalid_endpoint: ['API 地址不能含用户名、密码、查询参数或片段。', 'The API address may not hold a user name, password, query or fragment.'],
  insecure_endpoint: ['必须使用 HTTPS；本机/内网 IP 的 HTTP 需要明确启用。', 'HTTPS is required; HTTP to local or private IP addresses must be enabled explicitly.'],
  cancelled: ['已停止；已提交的绘图不会自动撤销', 'Stopped; committed drawings are not undone'],
  context_stale: ['当前图表已变化，旧图表操作已终止；直接继续即可，下一条消息会重新绑定当前图表。', 'The chart changed and the old chart operations ended; just go on, the next message binds the current chart.'],
  stream_incomplete: ['模型流未完整结束，未执行未完成的工具调用。', 'The model stream did not end properly; unfinished tool calls did not run.'],
  stream_disconnected: ['模型连接中断。', 'The model connection broke.'],
  stream_mode_mismatch: ['服务返回的流式模式与配置不一致，请调整选项后重试。', 'The service’s streaming mode differs from the configuration; adjust the option and try again.'],
  model_incomplete: ['模型输出被截断或未正常完成，未执行工具。', 'The model output was cut off or did not finish; no tool ran.'],
  unknown_tool: ['模型请求了未开放的工具，已拒绝执行。', 'The model asked for a tool that is not offered; it was refused.'],
  invalid_tool_call: ['模型工具参数不完整或非法，已拒绝执行。', 'The model’s tool arguments were incomplete or invalid; the call was refused.'],
  invalid_request: ['请求参数未通过校验，本次工具未执行。', 'The request failed its checks; the tool did not run.'],
  request_too_large: ['单次模型请求异常巨大，已停止该请求以避免进程内存失控。', 'The model request was abnormally large and was stopped to protect memory.'],
  response_too_large: ['模型返回了异常巨大的单次协议数据，已停止该请求以避免进程内存失控。', 'The model returned abnormally large data and the request was stopped to protect memory.'],
  event_too_large: ['模型返回了异常巨大的单个流式事件，已停止该请求以避免进程内存失控。', 'The model returned an abnormally large stream event and the request was stopped to protect memory.'],
  prompt_too_large: ['单条消息超过 4 MiB；请改用文件或数据接口传递超大内容。', 'One message exceeds 4 MiB; pass very large content through a file or data connection.'],
};

const DEFAULT_ERROR: readonly [string, string] = [
  '操作未完成。请检查配置后重试；没有自动重试或切换服务。',
  'The operation did not finish. Check the configuration and try again; nothing was retried or switched automatically.',
];

export const AI_ERROR_MESSAGES: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(Object.entries(ERROR_ROWS).map(([code, [zh]]) => [code, zh])),
);

/** The Chinese message of a failure code. */
export function errorMessage(code: string): string {
  return Object.hasOwn(AI_ERROR_MESSAGES, code) ? AI_ERROR_MESSAGES[code]! : DEFAULT_ERROR[0];
}

/** Label of a tool row by MCP tool name. */
const TOOL_ROWS: Rows = {
  cv_ai_help: ['读取能力说明', 'Read the capability guide'],
  cv_context_get: ['读取图表上下文', 'Read the chart context'],
  cv_chart_snapshot: ['读取图表数据', 'Read chart data'],
  cv_dataset_page: ['读取数据分页', 'Read a data page'],
  cv_compute_summary: ['区间统计', 'Range statistics'],
  cv_compute_sma: ['计算均线', 'Compute a moving average'],
  cv_drawings_types: ['读取绘图类型', 'Read drawing types'],
  cv_drawings_propose: ['生成绘图方案', 'Propose drawings'],
  cv_drawings_apply: ['应用绘图', 'Apply drawings'],
  cv_drawings_revert: ['撤销本次绘图', 'Revert these drawings'],
  cv_drawings_apply_existing: ['修改已有绘图', 'Change existing drawings'],
  cv_drawings_remove_owned: ['清理本次会话绘图', 'Remove this session’s drawings'],
  cv_drawings_revert_saved: ['撤销历史绘图', 'Revert saved drawings'],
  cv_drawings_list: ['读取已有绘图', 'Read existing drawings'],
  cv_drawings_history: ['读取绘图记录', 'Read the drawing history'],
  cv_dataset_release: ['释放数据快照', 'Release a data snapshot'],
  cv_market_providers: ['读取行情源', 'Read market sources'],
  cv_market_provider: ['读取行情源详情', 'Read a market source'],
  cv_market_catalog: ['读取品种目录', 'Read the symbol catalog'],
  cv_market_search: ['搜索品种', 'Search symbols'],
  cv_market_history: ['查询独立历史行情', 'Query separate history'],
  cv_market_page: ['读取行情结果分页', 'Read a market result page'],
  cv_market_release: ['释放行情结果', 'Release a market result'],
  cv_market_quote: ['查询品种报价', 'Query a quote'],
  cv_market_quotes: ['批量查询报价', 'Query quotes'],
  cv_watchlist_list: ['读取自选列表', 'Read the watchlist'],
  cv_watchlist_quotes: ['查询自选报价', 'Query watchlist quotes'],
  cv_watchlist_add: ['加入自选', 'Add to the watchlist'],
  cv_watchlist_remove: ['移出自选', 'Remove from the watchlist'],
  cv_watchlist_move: ['调整自选顺序', 'Reorder the watchlist'],
  cv_chart_current: ['读取当前图表', 'Read the current chart'],
  cv_chart_open: ['打开品种', 'Open a symbol'],
  cv_chart_resolution: ['切换周期', 'Change the resolution'],
  cv_chart_adjustment: ['切换复权', 'Change the adjustment'],
  cv_chart_visible_range: ['读取可见范围', 'Read the visible range'],
  cv_chart_data_window: ['读取数据窗口', 'Read the data window'],
  cv_indicator_definitions: ['读取指标定义', 'Read indicator definitions'],
  cv_indicator_instances: ['读取当前指标', 'Read the current indicators'],
  cv_indicator_library: ['读取用户指标库', 'Read the user indicator library'],
  cv_indicator_add: ['添加指标', 'Add an indicator'],
  cv_indicator_remove: ['移除指标', 'Remove an indicator'],
  cv_indicator_inputs_get: ['读取指标参数', 'Read indicator inputs'],
  cv_indicator_inputs_set: ['修改指标参数', 'Change indicator inputs'],
  cv_indicator_visibility: ['调整指标显示', 'Change indicator visibility'],
  cv_indicator_retry: ['重试指标', 'Retry an indicator'],
  cv_indicator_guide: ['读取指标编写说明', 'Read the indicator guide'],
  cv_indicator_source: ['读取指定用户指标源码', 'Read a user indicator’s source'],
  cv_indicator_validate: ['验证用户指标', 'Validate a user indicator'],
  cv_indicator_test: ['预运行用户指标', 'Test-run a user indicator'],
  cv_indicator_install: ['保存用户指标', 'Save a user indicator'],
  cv_indicator_library_remove: ['删除用户指标', 'Delete a user indicator'],
};

export const TOOL_LABELS: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(Object.entries(TOOL_ROWS).map(([name, [zh]]) => [name, zh])),
);

/** English rendering of every text above, by its Chinese text. */
export const ASSISTANT_ENGLISH: ReadonlyMap<string, string> = new Map(
  [...Object.values(ROWS), ...Object.values(ERROR_ROWS), DEFAULT_ERROR, ...Object.values(TOOL_ROWS)].map(([zh, en]) => [zh, en]),
);

/** A text of this panel in the page's language (the document element's `lang`). */
export function localized(doc: Document, text: string): string {
  return doc.documentElement.lang === 'en-US' ? (ASSISTANT_ENGLISH.get(text) ?? text) : text;
}
