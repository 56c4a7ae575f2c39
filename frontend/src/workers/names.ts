// The five worker kinds and the names their workers run under.

export const WORKER_NAMES = Object.freeze({
  indicatorValidator: 'corvane-user-indicator-validator',
  indicatorExecution: 'corvane-user-indicator-execution',
  taskRuntime: 'corvane-user-task',
  dataRuntime: 'corvane-user-data',
  mcpMessageReader: 'corvane-mcp-message-reader',
});

export type WorkerKind = keyof typeof WORKER_NAMES;
