// The limits of the task side. Every component of the task side takes its
// numbers from here; a component may be built with lower limits, never higher.

export const TASK_LIMITS = Object.freeze({
  sourceBytes: 262_144,
  heapBytes: 67_108_864,
  stackBytes: 524_288,
  stepMs: 1500,
  hardStepMs: 5000,
  inputBytes: 8_388_608,
  outputBytes: 4_194_304,
  parametersBytes: 65_536,
  manifestBytes: 65_536,
  resultBytes: 33_554_432,
  totalResultBytes: 67_108_864,
  resultRows: 100_000,
  pageRows: 250,
  catalogPage: 256,
  universe: 100_000,
  catalogPages: 10_000,
  runs: 16,
  activeRuns: 2,
  taskWallMs: 14_400_000,
  ioMs: 120_000,
  libraryItems: 4096,
  libraryBytes: 16_777_216,
  /** Values one plain-data copy may visit. */
  copyValues: 300_000,
  /** Levels below the root one plain-data copy may descend. */
  copyDepth: 32,
});

export type TaskLimits = typeof TASK_LIMITS;
