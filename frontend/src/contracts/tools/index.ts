// The capability contract: errors and limits, canonical JSON, the source
// hash, the schema dialect and its validator, call contexts and tool
// definitions. Shared by the page and the task runtime worker.
export * from './errors';
export * from './canonical';
export * from './hash';
export * from './schema';
export * from './context';
export * from './tool';
