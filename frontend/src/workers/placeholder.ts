// Shared body of the worker scripts until their runtimes arrive: a worker
// answers {type:"ping", id} with {type:"pong", id, worker, wasm}, where wasm
// says whether WebAssembly compiles here (the sandboxes will need it under
// the page's content security policy).

interface WorkerScope {
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
  postMessage(message: unknown): void;
}

// The smallest valid module: magic number and version.
const EMPTY_MODULE = new Uint8Array([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);

async function wasmCompiles(): Promise<boolean> {
  try {
    await WebAssembly.compile(EMPTY_MODULE);
    return true;
  } catch {
    return false;
  }
}

export function answerPings(workerName: string): void {
  const scope = globalThis as unknown as WorkerScope;
  scope.addEventListener('message', (event) => {
    const message = event.data as { type?: unknown; id?: unknown } | null;
    if (message === null || typeof message !== 'object' || message.type !== 'ping') return;
    void wasmCompiles().then((wasm) => {
      scope.postMessage({ type: 'pong', id: message.id ?? null, worker: workerName, wasm });
    });
  });
}
