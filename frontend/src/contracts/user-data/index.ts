// The connector contract: budgets, the error value, record checks and reply
// rules. Bundled into both the page and the connector worker, so the two
// sides check with the same code.
export * from './limits';
export * from './errors';
export * from './symbols';
export * from './checks';
export * from './replies';
