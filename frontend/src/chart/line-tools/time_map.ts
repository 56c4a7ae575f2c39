// Times of drawing points to logical bar positions and back. A time on a
// bar is that bar's index; between two bars it is interpolated linearly;
// before the first or after the last bar it continues at the median gap of
// the ten bars at that end, so a line that ends past the last bar keeps its
// pixel after a reload.

const END_BARS = 10;

function medianGap(times: readonly number[], fromEnd: boolean): number {
  const n = times.length;
  const count = Math.min(END_BARS, n);
  const start = fromEnd ? n - count : 0;
  const gaps: number[] = [];
  for (let i = start + 1; i < start + count; i += 1) gaps.push(times[i]! - times[i - 1]!);
  if (gaps.length === 0) return 1;
  gaps.sort((a, b) => a - b);
  const mid = gaps.length >> 1;
  const gap = gaps.length % 2 === 1 ? gaps[mid]! : (gaps[mid - 1]! + gaps[mid]!) / 2;
  return gap > 0 ? gap : 1;
}

/** Index of the last bar time not after `time` (-1 when before all). */
function floorIndex(times: readonly number[], time: number): number {
  let lo = 0;
  let hi = times.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid]! <= time) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** Logical position of a time over ascending bar times; null without bars. */
export function timeToLogical(times: readonly number[], time: number): number | null {
  const n = times.length;
  if (n === 0 || !Number.isFinite(time)) return null;
  const last = times[n - 1]!;
  if (time > last) return n - 1 + (time - last) / medianGap(times, true);
  if (time < times[0]!) return (time - times[0]!) / medianGap(times, false);
  const i = floorIndex(times, time);
  if (times[i] === time || i === n - 1) return i;
  return i + (time - times[i]!) / (times[i + 1]! - times[i]!);
}

/** The time at a logical position: the inverse of `timeToLogical`. */
export function logicalToTime(times: readonly number[], logical: number): number | null {
  const n = times.length;
  if (n === 0 || !Number.isFinite(logical)) return null;
  if (logical > n - 1) return times[n - 1]! + (logical - (n - 1)) * medianGap(times, true);
  if (logical < 0) return times[0]! + logical * medianGap(times, false);
  const i = Math.floor(logical);
  if (i >= n - 1) return times[n - 1]!;
  return times[i]! + (logical - i) * (times[i + 1]! - times[i]!);
}
