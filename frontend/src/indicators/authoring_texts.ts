// Texts handed to AI clients and copied for them: the user indicator API
// guide, a complete template source, the repair prompt that the legend and
// the import dialog copy for a failed indicator, and the path scrubber that
// keeps the user's file system out of all of them. These texts are for the
// AI, not the interface, so they stay out of the message tables.

import { USER_INDICATOR_LIMITS as L } from '../workers/indicator/limits';

const FILE_URL = /file:\/\/[^\s)]*/gi;
const UNIX_PATH = /\/(?:Users|home|private|var|tmp)\/[^\s:)]*/g;
const DRIVE_PATH = /\b[A-Za-z]:\\[^\s:)]*/g;

/** Replaces file addresses and absolute paths by "[path]", then cuts to `limit` characters. */
export function scrubPaths(text: string, limit = 512): string {
  return text.replace(FILE_URL, '[path]').replace(UNIX_PATH, '[path]').replace(DRIVE_PATH, '[path]').slice(0, limit);
}

export const INDICATOR_GUIDE = [
  'Corvane User Indicator v1 摘要：',
  '- 源码顶层调用一次 defineIndicator({...})，键为 formatVersion: 1、apiVersion: 1、id（小写，至少两段，如 "user.example"，最多 128 字符）、indicatorVersion（≥1 的整数）、name、description、author、inputs、supports、data、create。',
  `- supports 只接受 { seriesKinds: ["ohlcv"] }；需要盘口或逐笔时声明 requires: { depth: true, trades: ["trade"] 或 ["aggregate-trade"] }，未声明则不会收到订单流数据。`,
  '- create(context, inputs) 必须同步返回 { update(event) {...}, onPointer(event) {...}? }；指针事件只发给可命中测试的目标（hover、click、leave），不支持拖拽。',
  '- name、description、输入标题可写纯文本或 { "zh-CN": "...", "en-US": "..." }；没有参数时 inputs 传 {}；输入类型 number（default、min、max、step）、boolean、color、text（maxLength）、select（options: [{ value, label }]），可选 group、inline、tooltip、activeWhen。',
  '- update(event) 的字段：event.reason（"initial"、"history"、"realtime"、"reconciliation"）、event.changedFrom、event.bars（time 为秒，open、high、low、close、volume，amount 可选）。',
  `- realtime 更新可带盘口快照（每侧最多 ${L.depthLevelsPerSide} 档，coverage "current-snapshot"）与逐笔微批（最多 ${L.tradesPerCallback} 笔，含完整性计数），都标明 source "live" 或 "preflight-synthetic"；测试工具给出的合成数据只是样例；分别在 event.depth、event.trades 中，event.marketStatus 给出市场状态。`,
  '- event.bars 始终是图表当前周期的 K 线。',
  `- data 声明额外数据窗口，例如 data: { daily: { symbol: "current", resolution: "1D", count: 200, alignment: "main-ffill" } }；最多 ${L.dataRequests} 个窗口、${L.crossSymbolDataRequests} 个跨品种窗口、${L.crossSymbolDataSymbols} 个跨品种目标，count 为 2 到 ${L.dataBarsPerRequest}。`,
  '- context.data.get(key) 读取快照（bars、status、alignment），context.data.status(key) 给出 ready 或不可用原因；对齐方式有 none、main-ffill；没有网络、文件或异步 I/O。',
  `- 其他时间轴的序列用 series.setData(points)（单次最多 ${L.seriesDataPointsPerCallback} 点）；realtime 预算 ${L.realtimeUpdateVmMs} ms，最后一根优先用 series.update(point)。`,
  `- cv_indicator_validate 在隔离 Worker 中校验源码，返回 disposition、draftId 与诊断（errorCode、field、reason、expected、failureDetail、line、column）；最多同时保留 ${L.stagedDrafts} 个草稿，放弃时请调用 cv_indicator_draft_release。`,
  '- cv_indicator_test 依次重放 initial、history、realtime、reconciliation，存在可交互目标且实现 onPointer 时再发送 hover、click、leave；返回覆盖的阶段、耗时、预算、序列摘要与日志。',
  `- 失败详情最多 ${L.textFieldChars} 字符；出错前写入的 context.log 会随复制的修复提示一起提供。`,
  '- context 字段：instanceId、selection、instrument、theme、data。',
  `- context.log(...) 每次回调最多 ${L.consoleEntriesPerCallback} 条、${L.consoleBytesPerCallback} 字节，每条最多 ${L.textFieldChars} 字符，只用于诊断，不会绘制到图表。`,
  `- context.panes.create({ key, defaultHeight }) 最多 ${L.panes} 个 Pane，高度 ${L.paneMinHeight} 到 ${L.paneMaxHeight}。`,
  '- 主图 Pane 的键是 "main"。',
  `- context.layers.createSeries({ key, type, pane, options }) 最多 ${L.series} 个序列；type 为 line、histogram、area、baseline、bar；options 只有 color、lineWidth（1 到 ${L.seriesLineWidthMax}）、priceLineVisible、lastValueVisible、visible。`,
  '- 序列方法：setValues(values, { dirtyFrom })（每根 K 线一个值）、setData(points)、update(point)、setVisible(visible)。',
  '- 点的形状：{ time, value } 或 bar 序列的 { time, open, high, low, close }，数值必须有限，缺失数据用 null。',
  `- 标记贡献 context.mainSeries.createMarkerContribution({ key, priority }) 的 set(markers) 单次最多 ${L.markersPerCallback} 个；hitTest: true 且有 id 的标记接收指针事件。`,
  '- 标记 position：aboveBar、belowBar、inBar、atPriceTop、atPriceBottom、atPriceMiddle（价格位置需要 price）；shape：circle、square、arrowUp、arrowDown。',
  '- K 线样式贡献 context.mainSeries.createBarStyleContribution({ key, priority, chartKinds }) 只能在 update 中 set(styles)，每根 K 线最多一个样式。',
  `- 画布层 context.layers.createCanvasLayer({ key, target, zOrder }) 的 setCommands(commands)、setVisible(visible)，最多 ${L.canvasLayers} 个；target 为当前主序列、某个 Pane 或某个序列。`,
  '- 画布坐标空间：time-price（Pane 目标不可用）、time-pixel、pane-pixel。',
  `- 画布图形 line、polyline、polygon、rect、circle、text，单次最多 ${L.canvasCommandsPerCallback} 条、每条最多 ${L.canvasPointsPerCommand} 点；hitTest 只在主序列目标上可用。`,
  `- 面板 context.layers.createPanel({ key, paneKey, position }) 最多 ${L.panels} 个。`,
  `- 面板表格 set({ title, columns, rows }) 最多 ${L.panelRows} 行、${L.panelCells} 个单元格，内容是纯文本，不支持标记。`,
  '- 颜色用十六进制或 rgba()；polygon、rect、circle 需要 fillColor 或 borderColor；dash 为 solid、dashed、dotted。',
  `- 每次回调最多 ${L.outboxCommandsPerCallback} 条命令、realtime 输出 ${L.realtimeOutputBytes} 字节、批量输出 ${L.bulkOutputBytes} 字节；更新期限 initial ${L.initialUpdateVmMs} ms、history ${L.historyUpdateVmMs} ms、realtime ${L.realtimeUpdateVmMs} ms、reconciliation ${L.reconciliationUpdateVmMs} ms，指针 ${L.pointerVmMs} ms。资源有上限，但不限制指标的用途。`,
].join('\n');

export const INDICATOR_TEMPLATE = `defineIndicator({
  formatVersion: 1,
  apiVersion: 1,
  id: "user.example",
  indicatorVersion: 1,
  name: { "zh-CN": "示例指标", "en-US": "Example Indicator" },
  inputs: {},
  supports: { seriesKinds: ["ohlcv"] },
  create(context, inputs) {
    const value = context.layers.createSeries({
      key: "value",
      type: "line",
      pane: "main",
      options: { color: "#2962ff", lineWidth: 1 },
    });
    return {
      update(event) {
        value.setValues(event.bars.map((bar) => bar.close), { dirtyFrom: event.changedFrom });
      },
    };
  },
});
`;

export interface FailureForRepair {
  indicatorId?: string;
  indicatorVersion?: number;
  phase: string;
  code: string;
  failureDetail?: string;
  logs?: ReadonlyArray<{ phase: string; message: string }>;
  line?: number;
  column?: number;
}

/** The text the "copy for AI repair" buttons put on the clipboard. */
export function buildRepairPrompt(failure: FailureForRepair): string {
  const indicator = scrubPaths(failure.indicatorId ?? 'unknown', 128);
  const lines = [
    '请修复一个 Corvane Zozi User Indicator Runtime v1 的 .cvi 指标。',
    'User API version: 1',
    `Indicator: ${indicator}${failure.indicatorVersion === undefined ? '' : ` v${failure.indicatorVersion}`}`,
    `Phase: ${scrubPaths(failure.phase, 64)}`,
    `Error code: ${scrubPaths(failure.code, 128)}`,
  ];
  if (failure.failureDetail !== undefined && failure.failureDetail !== '') {
    lines.push(`Failure detail: ${scrubPaths(failure.failureDetail, 512)}`);
  }
  if (failure.logs !== undefined && failure.logs.length > 0) {
    lines.push('Failure callback logs:');
    for (const log of failure.logs.slice(0, 64)) lines.push(`- [${scrubPaths(log.phase, 32)}] ${scrubPaths(log.message, 512)}`);
  }
  if (failure.line !== undefined) {
    lines.push(`Source line: ${failure.line}${failure.column === undefined ? '' : `, column: ${failure.column}`}`);
  }
  lines.push(
    'Runtime limits:',
    `- source: ${L.sourceBytes} bytes`,
    `- QuickJS heap: ${L.quickJsHeapBytes} bytes`,
    `- QuickJS stack: ${L.quickJsStackBytes} bytes`,
    `- initial VM deadline: ${L.initialUpdateVmMs} ms`,
    `- history VM deadline: ${L.historyUpdateVmMs} ms`,
    `- realtime VM deadline: ${L.realtimeUpdateVmMs} ms`,
    `- reconciliation VM deadline: ${L.reconciliationUpdateVmMs} ms`,
    `- callback commands: ${L.outboxCommandsPerCallback}`,
    `- realtime output: ${L.realtimeOutputBytes} bytes`,
    `- bulk output: ${L.bulkOutputBytes} bytes`,
    '',
    INDICATOR_GUIDE,
    '',
    '不要改变指标意图；不要使用未开放能力。最终只输出完整修复后的 .cvi 源码。',
  );
  return lines.join('\n');
}
