// Splits heavy page work on large io results into separate tasks, so that
// checking and copying a 1 MiB read never holds the page for one long task.
// A message channel, not a timer: timers are clamped when nested and
// throttled while the page is hidden. Small results stay in one task: a
// hop can wait behind other page work.

/** Values above which the checks of one io result get tasks of their own. */
const HEAVY_RESULT_VALUES = 200_000;

/** Resolves in a later task of the page's event loop. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** Whether an io result is large enough (a byte read's values, a table's cells) to check in tasks of its own. */
export function isHeavyIoResult(result: unknown): boolean {
  if (result === null || typeof result !== 'object') return false;
  const { data, rows, columns } = result as { data?: unknown; rows?: unknown; columns?: unknown };
  const bytes = Array.isArray(data) ? data.length : 0;
  const cells = Array.isArray(rows) ? rows.length * (Array.isArray(columns) ? Math.max(1, columns.length) : 1) : 0;
  return bytes + cells > HEAVY_RESULT_VALUES;
}
