// The trusted script evaluated in a task's QuickJS context before the
// source. It defines the two globals through which the host reaches the
// task: `defineTask` for the source and `__cvTaskDispatch` for the host,
// which refuses every call without the runtime's token. The token and
// every primitive the bridge relies on are captured in the closure at
// evaluation, so a source that replaces JSON, Object or Reflect afterwards
// changes nothing, and the {count, manifest} reply is assembled by hand so
// no guest `toJSON` can shape it. Each call decodes its input first and only
// then marks the guest's entry, where the call's deadline starts.

import { GUEST_ENTRY_MARK } from '../sandbox/core';

export const TASK_BOOTSTRAP_FILE = 'corvane-user-task-bootstrap.js';

export function taskBootstrapScript(token: string): string {
  return `(function () {
  "use strict";
  const TOKEN = ${JSON.stringify(token)};
  const enterGuest = globalThis.${GUEST_ENTRY_MARK};
  if (typeof enterGuest !== "function") throw new Error("guest entry mark missing");
  delete globalThis.${GUEST_ENTRY_MARK};
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const ownKeys = Object.keys;
  const define = Object.defineProperty;
  const apply = Reflect.apply;
  const finite = Number.isFinite;
  const Failure = Error;
  let definition;
  let calls = 0;
  let manifestText;
  let instance;
  let onSymbol;
  let finish;
  let phase = "declared";

  function replacer(key, value) {
    if (typeof value === "number" && !finite(value)) throw new Failure("task_nonfinite");
    return value;
  }
  function serialise(value) {
    return stringify(value, replacer);
  }
  function thenable(value) {
    return value !== null && (typeof value === "object" || typeof value === "function") && typeof value.then === "function";
  }
  function defineTask(value) {
    calls += 1;
    if (calls !== 1) return;
    definition = value;
    manifestText = serialise({
      keys: ownKeys(value),
      formatVersion: value.formatVersion,
      apiVersion: value.apiVersion,
      id: value.id,
      version: value.version,
      name: value.name,
      description: value.description,
      inputSchema: value.inputSchema,
      defaults: value.defaults,
      history: value.history,
      outputs: value.outputs,
      create: typeof value.create === "function"
    });
  }
  function dispatch(token, operation, jsonText) {
    if (token !== TOKEN) throw new Failure("task_dispatch_denied");
    if (operation === "manifest") {
      if (typeof manifestText !== "string") return '{"count":' + calls + "}";
      return '{"count":' + calls + ',"manifest":' + stringify(manifestText) + "}";
    }
    const input = parse(jsonText);
    enterGuest();
    if (operation === "start") {
      if (phase !== "declared") throw new Failure("task_phase");
      phase = "started";
      const create = definition.create;
      const created = apply(create, undefined, [input]);
      if (thenable(created)) throw new Failure("task_async_unsupported");
      if (created === null || typeof created !== "object" || typeof created.onSymbol !== "function") {
        throw new Failure("task_callbacks");
      }
      const end = created.finish;
      if (end !== undefined && typeof end !== "function") throw new Failure("task_callbacks");
      instance = created;
      onSymbol = created.onSymbol;
      finish = end;
      return "[]";
    }
    if (phase !== "started") throw new Failure("task_phase");
    let result;
    if (operation === "process") result = apply(onSymbol, instance, [input]);
    else if (operation === "finish") result = finish === undefined ? [] : apply(finish, instance, []);
    else throw new Failure("task_phase");
    if (thenable(result)) throw new Failure("task_async_unsupported");
    if (operation === "finish") phase = "finished";
    return result === undefined ? "[]" : serialise(result);
  }
  // Handed functions are frozen with their prototype objects: no task hangs state on them.
  const freeze = Object.freeze;
  freeze(defineTask.prototype);
  freeze(dispatch.prototype);
  define(globalThis, "defineTask", { value: freeze(defineTask), writable: false, configurable: false, enumerable: false });
  define(globalThis, "__cvTaskDispatch", { value: freeze(dispatch), writable: false, configurable: false, enumerable: false });
})();
`;
}
