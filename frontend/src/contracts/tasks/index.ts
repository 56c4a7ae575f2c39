// The task format: limits, errors, the plain-data rule, the manifest and
// parameter checks, the symbol identity, the guide and the reference
// example. Shared by the page and the task runtime worker, so it imports
// nothing above the capability contract.
export * from './limits';
export * from './errors';
export * from './value';
export * from './manifest';
export * from './symbol';
export * from './guide';
export * from './example';
