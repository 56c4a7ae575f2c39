// Clocks for the sandbox's deadlines in tests, so no outcome depends on how
// busy the machine is.
import type { SandboxClock } from '../../../src/workers/sandbox/core';

/** A clock that stands still: no deadline can end a call, only the engine's other limits. */
export const STILL_CLOCK: SandboxClock = () => 0;

/** A clock that moves one millisecond each time it is read: a deadline passes after as many reads. */
export function steppingClock(): SandboxClock {
  let now = 0;
  return () => (now += 1);
}
