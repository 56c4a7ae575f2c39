// Starts the packaged worker scripts as module workers from the app origin.

import { WORKER_NAMES, type WorkerKind } from './names';

export function workerUrl(kind: WorkerKind): string {
  const url = __CORVANE_WORKER_URLS__[kind];
  if (typeof url !== 'string') throw new Error(`no packaged worker script for ${kind}`);
  return url;
}

export function startWorker(kind: WorkerKind): Worker {
  return new Worker(workerUrl(kind), { type: 'module', name: WORKER_NAMES[kind] });
}

/**
 * How long a sandbox worker may take to start (script, engine compile,
 * bootstrap) before it says that guest code runs, and a task or connector
 * worker to decode a step's input before it says that the guest is entered.
 * That work is the product's own and is never charged to a guest's
 * deadlines; this limit only ends a worker that never gets there.
 */
export const WORKER_START_LIMIT_MS = 30_000;
