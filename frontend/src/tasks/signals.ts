// One abort signal that follows several. Its listeners come off the source
// signals when it is released, so long-lived signals (the manager's life,
// a session) do not collect one listener per read.

export interface LinkedSignal {
  readonly signal: AbortSignal;
  release(): void;
}

export function linkSignals(signals: readonly AbortSignal[]): LinkedSignal {
  const controller = new AbortController();
  const aborted = signals.find((signal) => signal.aborted);
  if (aborted !== undefined) {
    controller.abort(aborted.reason);
    return { signal: controller.signal, release: () => {} };
  }
  const listeners = signals.map((signal) => {
    const listener = () => controller.abort(signal.reason);
    signal.addEventListener('abort', listener, { once: true });
    return () => signal.removeEventListener('abort', listener);
  });
  const release = () => listeners.forEach((remove) => remove());
  controller.signal.addEventListener('abort', release, { once: true });
  return { signal: controller.signal, release };
}
