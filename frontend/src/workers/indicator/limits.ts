// The user indicator limits: one frozen table read by key in the page and in
// both indicator workers (validator and execution), so every check agrees.
// Byte counts are UTF-8 bytes, character counts UTF-16 code units, times ms.

export const USER_INDICATOR_LIMITS = Object.freeze({
  sourceBytes: 262144,
  definitionSnapshotBytes: 1048576,
  indicatorIdChars: 128,
  inputDefinitions: 64,
  dataRequests: 8,
  crossSymbolDataRequests: 4,
  crossSymbolDataSymbols: 3,
  dataBarsPerRequest: 12000,
  depthLevelsPerSide: 50,
  tradesPerCallback: 256,
  inputKeyChars: 64,
  selectOptionsPerInput: 256,
  selectValueChars: 128,
  metadataTextChars: 512,
  descriptionChars: 4096,
  textInputMaxLength: 4096,
  importedIndicators: 4096,
  storedSourceBytes: 16777216,
  activeInstances: 16,
  stagedDrafts: 8,
  resourceKeyChars: 64,
  paneMinHeight: 40,
  paneMaxHeight: 2000,
  seriesLineWidthMax: 4,
  canvasLineWidthMax: 16,
  canvasFontSizeMin: 6,
  canvasFontSizeMax: 72,
  canvasPixelMagnitudeMax: 100000,
  canvasRadiusMax: 10000,
  quickJsHeapBytes: 33554432,
  quickJsStackBytes: 524288,
  definitionVmMs: 250,
  definitionHardMs: 1000,
  createVmMs: 250,
  createHardMs: 1000,
  bulkUpdateVmMs: 2000,
  bulkUpdateHardMs: 3000,
  initialUpdateVmMs: 2000,
  initialUpdateHardMs: 3000,
  historyUpdateVmMs: 1000,
  historyUpdateHardMs: 2000,
  realtimeUpdateVmMs: 100,
  realtimeUpdateHardMs: 500,
  pointerVmMs: 100,
  pointerHardMs: 500,
  reconciliationUpdateVmMs: 2000,
  reconciliationUpdateHardMs: 3000,
  destroyHardMs: 300,
  panes: 4,
  series: 32,
  seriesDataPointsPerCallback: 12000,
  canvasLayers: 8,
  panels: 8,
  markersPerCallback: 2000,
  canvasCommandsPerCallback: 5000,
  canvasPointsPerCommand: 2000,
  panelRows: 200,
  panelCells: 1000,
  textFieldChars: 512,
  callbackTextBytes: 65536,
  outboxCommandsPerCallback: 256,
  realtimeOutputBytes: 4194304,
  bulkOutputBytes: 8388608,
  consoleEntriesPerCallback: 64,
  consoleBytesPerCallback: 16384,
});

export type UserIndicatorLimits = typeof USER_INDICATOR_LIMITS;

/** Interrupt deadline of an update callback by the event's reason. */
export function updateVmBudgetMs(reason: string): number {
  if (reason === 'initial') return USER_INDICATOR_LIMITS.initialUpdateVmMs;
  if (reason === 'history') return USER_INDICATOR_LIMITS.historyUpdateVmMs;
  if (reason === 'realtime') return USER_INDICATOR_LIMITS.realtimeUpdateVmMs;
  return USER_INDICATOR_LIMITS.reconciliationUpdateVmMs;
}

/** Wall-clock limit of an update request by the event's reason. */
export function updateHardLimitMs(reason: string): number {
  if (reason === 'initial') return USER_INDICATOR_LIMITS.initialUpdateHardMs;
  if (reason === 'history') return USER_INDICATOR_LIMITS.historyUpdateHardMs;
  if (reason === 'realtime') return USER_INDICATOR_LIMITS.realtimeUpdateHardMs;
  return USER_INDICATOR_LIMITS.reconciliationUpdateHardMs;
}

/** UTF-8 size of a text (a lone surrogate counts 3). */
export { utf8Length as utf8Bytes } from '../../contracts/tools/canonical';
