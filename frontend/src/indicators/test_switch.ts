// Until the indicator picker exists, instances are added, edited, hidden and
// removed only through this switch, which a test's init script sets on the
// page (as it installs the fake bridge). Without the switch nothing happens.

import type { InstanceConfig, InstanceSummary, TrustedRuntime } from './runtime';

export const TEST_SWITCH_GLOBAL = '__CORVANE_TEST_INDICATORS__';

export interface IndicatorTestSwitch {
  /** Instances added when the indicators are restored. */
  instances?: InstanceConfig[];
  /** Set by the page: the operations a test drives. */
  control?: {
    add(config: InstanceConfig): void;
    updateInputs(instanceId: string, inputs: Record<string, unknown>): void;
    setVisible(instanceId: string, visible: boolean): void;
    remove(instanceId: string): void;
    list(): InstanceSummary[];
  };
}

/**
 * Adds the switch's instances and hands it the controls; false without a
 * switch. `changed` runs after every change to the instance list.
 */
export function applyTestSwitch(scope: object, runtime: TrustedRuntime, changed: () => void = () => {}): boolean {
  const value: unknown = (scope as Record<string, unknown>)[TEST_SWITCH_GLOBAL];
  if (value === null || typeof value !== 'object') return false;
  const testSwitch = value as IndicatorTestSwitch;
  for (const config of Array.isArray(testSwitch.instances) ? testSwitch.instances : []) {
    try {
      runtime.add(config);
    } catch (error) {
      console.warn('indicator.restore_failed', { instanceId: config?.instanceId, error: String(error) });
    }
  }
  const then = <A extends unknown[]>(operation: (...args: A) => void) => (...args: A) => {
    operation(...args);
    changed();
  };
  testSwitch.control = Object.freeze({
    add: then((config: InstanceConfig) => runtime.add(config)),
    updateInputs: then((instanceId: string, inputs: Record<string, unknown>) => runtime.updateInputs(instanceId, inputs)),
    setVisible: then((instanceId: string, visible: boolean) => runtime.setVisible(instanceId, visible)),
    remove: then((instanceId: string) => runtime.remove(instanceId)),
    list: () => runtime.list(),
  });
  return true;
}
