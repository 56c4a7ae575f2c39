// Budgets of connector runs. Page and worker bundle this one module, so both
// sides hold the same numbers; a component may be built with lower ones,
// never higher.

export const CONNECTOR_LIMITS = Object.freeze({
  /** Largest connector source, UTF-8 bytes. */
  sourceBytes: 262_144,
  /** Engine memory of one run. */
  heapBytes: 67_108_864,
  /** Engine stack of one run. */
  stackBytes: 524_288,
  /** Longest single evaluation inside the engine. */
  stepMs: 1_500,
  /** Longest whole run, enforced by the page. */
  wallMs: 120_000,
  /** Largest value crossing a JSON boundary, bytes. */
  outputBytes: 4_194_304,
  /** Values allowed in one crossing value. */
  outputValues: 160_000,
  /** Deepest nesting below the root of a crossing value. */
  outputDepth: 32,
  /** Largest read of one io request. */
  chunkBytes: 1_048_576,
  /** Io result bytes one run may receive. */
  ioBytes: 134_217_728,
  /** Io requests one run may make. */
  ioCalls: 2_048,
  /** Text streams one run may hold open. */
  textStreams: 16,
  /** Largest directory page and catalog page. */
  pageRows: 512,
  /** Largest history window. */
  historyRows: 12_000,
  /** Operation input budget, bytes. */
  inputBytes: 65_536,
  /** Io result budget: a full chunk of byte values fits. */
  ioResultBytes: 6_291_456,
  ioResultValues: 1_056_768,
  /** Longest cursor text. */
  cursorChars: 4_096,
  /** Longest relative path. */
  pathChars: 4_096,
});

export type ConnectorLimits = typeof CONNECTOR_LIMITS;

export const CONNECTOR_SOURCE_FILE = 'connector.cvc';
export const CONNECTOR_HOST_FILE = 'connector-host.js';

/** UTF-8 length of a text; a lone surrogate counts as its replacement (3 bytes). */
export { utf8Length as utf8Bytes } from '../tools/canonical';
