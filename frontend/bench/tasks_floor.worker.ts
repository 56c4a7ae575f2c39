// The floor of the task benchmark, in a worker of a page without the app's
// policy: the same bootstrap and task source run by the browser's own
// engine ("direct": the batch crosses as JSON text only; "copies": the same
// plain-data copies as the packaged worker on both sides), and the task
// host's QuickJS load over the same batches to read the engine memory it
// grew to.

import { copyTaskValue, TASK_LIMITS } from '../src/contracts/tasks';
import { loadTask } from '../src/workers/tasks/host';
import { taskBootstrapScript } from '../src/workers/tasks/bootstrap';

type Dispatch = (token: string, operation: string, input: string) => string;
const scope = globalThis as unknown as {
  onmessage: ((event: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
  __cvTaskDispatch?: Dispatch;
};
const TOKEN = '00000000-0000-4000-8000-000000000001';

const memories: WebAssembly.Memory[] = [];
const NativeMemory = WebAssembly.Memory;
WebAssembly.Memory = function (descriptor: WebAssembly.MemoryDescriptor) {
  const memory = new NativeMemory(descriptor);
  memories.push(memory);
  return memory;
} as unknown as typeof WebAssembly.Memory;

interface Request {
  mode: 'direct' | 'copies' | 'quickjs';
  source: string;
  batches: unknown[];
}

scope.onmessage = async (message: MessageEvent) => {
  const { mode, source, batches } = message.data as Request;
  const times: number[] = [];
  let wasmBytes = 0;
  if (mode === 'quickjs') {
    const task = await loadTask(source);
    task.call('start', {});
    for (const batch of batches) {
      const t0 = performance.now();
      task.call('process', copyTaskValue(batch, TASK_LIMITS.inputBytes));
      times.push(performance.now() - t0);
    }
    task.call('finish', null);
    wasmBytes = Math.max(...memories.map((memory) => memory.buffer.byteLength));
    task.dispose();
  } else {
    (0, eval)(taskBootstrapScript(TOKEN));
    (0, eval)(source);
    const dispatch = scope.__cvTaskDispatch!;
    dispatch(TOKEN, 'manifest', 'null');
    dispatch(TOKEN, 'start', '{}');
    for (const batch of batches) {
      const t0 = performance.now();
      if (mode === 'direct') {
        JSON.parse(dispatch(TOKEN, 'process', JSON.stringify(batch)));
      } else {
        const input = copyTaskValue(copyTaskValue(batch, TASK_LIMITS.inputBytes), TASK_LIMITS.inputBytes);
        const output = copyTaskValue(JSON.parse(dispatch(TOKEN, 'process', JSON.stringify(input))), TASK_LIMITS.outputBytes);
        copyTaskValue(output, TASK_LIMITS.outputBytes);
      }
      times.push(performance.now() - t0);
    }
  }
  scope.postMessage({ times, wasmBytes });
};
