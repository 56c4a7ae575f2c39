// Which io results are large enough that their checks and copies run in
// tasks of their own (`nextTask`), so that a 1 MiB read never holds the page
// for one long task. Small results stay in one task: a hop can wait behind
// other page work.

/** Values above which the checks of one io result get tasks of their own. */
const HEAVY_RESULT_VALUES = 200_000;

/** Whether an io result is large enough (a byte read's values, a table's cells) to check in tasks of its own. */
export function isHeavyIoResult(result: unknown): boolean {
  if (result === null || typeof result !== 'object') return false;
  const { data, rows, columns } = result as { data?: unknown; rows?: unknown; columns?: unknown };
  const bytes = Array.isArray(data) ? data.length : 0;
  const cells = Array.isArray(rows) ? rows.length * (Array.isArray(columns) ? Math.max(1, columns.length) : 1) : 0;
  return bytes + cells > HEAVY_RESULT_VALUES;
}
