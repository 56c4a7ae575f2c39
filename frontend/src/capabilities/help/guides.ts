// The playbook handed to AI clients: one English guide per topic telling a
// model how the application's tools fit together. Fixed data, not interface
// text; each guide stays within HELP_GUIDE_MAX_CHARS.

export const HELP_TOPICS = Object.freeze([
  'overview',
  'chart',
  'market',
  'indicator',
  'drawing',
  'data',
  'task',
  'files',
] as const);

export type HelpTopic = (typeof HELP_TOPICS)[number];

export const HELP_GUIDE_MAX_CHARS = 8192;

const guide = (heading: string, points: readonly string[]): string =>
  [heading, ...points.map((point) => `- ${point}`)].join('\n');

export const HELP_MANUAL: Readonly<Record<HelpTopic, string>> = Object.freeze({
  overview: guide('Corvane Zozi current AI capability map:', [
    'Current chart and context: start with cv_context_get, then snapshots and their dataset pages, chart navigation and adjustment.',
    'Independent market data: provider capabilities, catalog, search, history, page, release, quote and quotes. Use these instead of changing the visible chart.',
    'Indicators: built-in indicators and .cvi user indicators. Read cv_indicator_guide first.',
    'Drawings: read cv_drawings_types first.',
    'Local user data: cv_data_guide and cv_data_list. Directories are chosen by the user in Settings > My Data.',
    'Batch research: cv_task_guide. Tasks run apart from the chart.',
    'Result delivery: cv_result_save_file.',
    'Do not guess missing APIs. Source code, arbitrary files, shell, credentials and trading are not business tools.',
  ]),
  chart: guide('Chart rules:', [
    'Pass the exact context returned by cv_context_get.',
    'A manual chart change does not cancel the task: old operations become context_stale; refresh the context and continue.',
    'Never navigate just to compute another timeframe or symbol; use cv_market_history or multi-timeframe indicator data.',
    'A snapshot is the displayed, committed chart data. Independent history is separate and may be deeper.',
  ]),
  market: guide('Market data rules:', [
    'Read the provider capabilities first.',
    'History returns an immutable dataset handle: page through it, then release it.',
    'cv_compute_summary and cv_compute_sma take the datasetId (give exactly one of datasetId and snapshotId).',
    'requestedCount is not a guarantee: check rowCount, timestamps, shortfall, coverage and finality.',
    'Search and catalog coverage can be partial.',
    'Query another resolution directly instead of changing the chart.',
  ]),
  indicator: guide('Indicator rules:', [
    'Inspect definitions, the library and the chart instances first.',
    'Built-in MA and EMA take sourceResolution: current, 1, 5, 15, 30, 60, 120, 240, 1D, 1W or 1M.',
    '.cvi sources declare top-level multi-timeframe and cross-symbol data windows and read them with context.data.get(key).',
    'Cross-symbol windows: at most 4 requests and 3 target symbols, within the normal total of 8 windows; alignment "main" (with nulls) or "main-ffill".',
    'A failed fetch gives null, and context.data.status(key) says why.',
    'Extra data is fetched by the host; user code stays synchronous, without network or files.',
    'Order flow comes only as bounded realtime depth, trades and market status.',
    'Interactive graphics use marker or canvas ids with hit testing and pointer lifecycle events; they are not draggable.',
    'Workflow: guide, then validate, then cv_indicator_test, then install, then add or configure, then inspect.',
    'Validate reports the disposition: new, replace or unchanged.',
    'The test replays the initial, history, realtime and reconciliation phases (and hover, click and leave for interactive targets) and reports coverage, timings, outputs and the log.',
    'Series may legitimately be empty for indicators that draw no series.',
    'Release a failed draft with cv_indicator_draft_release.',
  ]),
  drawing: guide('Drawing rules:', [
    'Read cv_drawings_types first.',
    'Propose, then call the apply tool the proposal names.',
    'Object versions and the context must match.',
    'cv_drawings_apply_existing changes user drawings (an outside client waits for the user to allow it), so use it only when the request clearly asks for it.',
    "Remove this session's own objects with cv_drawings_remove_owned.",
    'Prefer indicator series for data-driven values.',
    'Claim success only after the apply call succeeded.',
  ]),
  data: guide('User data rules:', [
    'Call cv_data_guide and cv_data_list first.',
    'Without a selected source, ask the user to choose Settings > My Data > Add My Data.',
    'Inspect the real files, samples and schemas before writing a connector, and adapt it to them.',
    'CSV, read-only SQLite and Parquet share the selected-directory boundary.',
    'Workflow: validate, then install, then use the registered query tool.',
  ]),
  task: guide('Task rules:', [
    'Read cv_task_guide before writing a .cvt task.',
    'Tasks are background local computations, not reminders.',
    'Workflow: validate, then start, then cv_task_wait, then status and pages. No busy polling.',
    'Tasks ignore foreground chart changes and produce tables, symbol lists, series and reports.',
    'Save a task as a reusable tool only when asked. A saved tool starts a new run and returns a taskId; remove a saved definition by id and revision from cv_task_library.',
    'Use one providerId per start.',
    'Deliver files with cv_result_save_file.',
  ]),
  files: guide('Result file rules:', [
    'Call cv_result_save_file when asked to save or export; never invent a saved path.',
    'Markdown for narrative, CSV for tables.',
    'Full task artifacts are written inside the application without copying rows through the model.',
    'Destinations are Desktop, Documents and Downloads with relative subfolders; there is no arbitrary file access.',
  ]),
});
