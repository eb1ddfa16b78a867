// Store events describe a change as a list of operations on paths from the root of a store's
// fields. They are applied copy-on-write along the path: everything off the path keeps its
// identity, so React redraws only what changed.

export type PathStep = string | number;

export type StoreOp =
  | { op: 'set'; path: PathStep[]; value: unknown }
  | { op: 'remove'; path: PathStep[] }
  | { op: 'insert'; path: PathStep[]; index: number; value: unknown }
  | { op: 'append'; path: PathStep[]; value: string }
  | { op: 'push'; path: PathStep[]; value: unknown[] };

// Why an operation could not be applied: the mirror no longer matches the host's state.
export class PatchMismatch extends Error {}

type Container = Record<string, unknown> | unknown[];

function child(container: unknown, step: PathStep): unknown {
  if (Array.isArray(container) && typeof step === 'number') return container[step];
  if (
    container &&
    typeof container === 'object' &&
    !Array.isArray(container) &&
    typeof step === 'string'
  )
    return (container as Record<string, unknown>)[step];
  throw new PatchMismatch(`no ${String(step)} in the mirrored state`);
}

function shallowCopy(container: unknown): Container {
  if (Array.isArray(container)) return container.slice();
  if (container && typeof container === 'object')
    return { ...(container as Record<string, unknown>) };
  throw new PatchMismatch('path runs through a value that is not a container');
}

// Returns `root` with `change` applied to the value at `path` (copied along the way).
function update(root: unknown, path: PathStep[], change: (value: unknown) => unknown): unknown {
  if (path.length === 0) return change(root);
  const [step, ...rest] = path;
  const copy = shallowCopy(root);
  const current = child(root, step!);
  (copy as Record<PathStep, unknown>)[step!] = update(current, rest, change);
  return copy;
}

// Applies one operation; throws PatchMismatch when its path does not fit the state.
export function applyOp<T>(state: T, op: StoreOp): T {
  const path = op.path;
  switch (op.op) {
    case 'set': {
      if (path.length === 0) return op.value as T;
      const parentPath = path.slice(0, -1);
      const last = path[path.length - 1]!;
      return update(state, parentPath, (parent) => {
        const copy = shallowCopy(parent);
        if (Array.isArray(copy) && (typeof last !== 'number' || last >= copy.length))
          throw new PatchMismatch('set beyond the end of a list');
        (copy as Record<PathStep, unknown>)[last] = op.value;
        return copy;
      }) as T;
    }
    case 'remove': {
      const parentPath = path.slice(0, -1);
      const last = path[path.length - 1];
      if (last === undefined) throw new PatchMismatch('remove needs a path');
      return update(state, parentPath, (parent) => {
        const copy = shallowCopy(parent);
        if (Array.isArray(copy)) {
          if (typeof last !== 'number' || last >= copy.length)
            throw new PatchMismatch('remove beyond the end of a list');
          copy.splice(last, 1);
        } else {
          delete (copy as Record<string, unknown>)[last as string];
        }
        return copy;
      }) as T;
    }
    case 'insert':
      return update(state, path, (list) => {
        if (!Array.isArray(list) || op.index > list.length)
          throw new PatchMismatch('insert needs a list and an index within it');
        const copy = list.slice();
        copy.splice(op.index, 0, op.value);
        return copy;
      }) as T;
    case 'append':
      return update(state, path, (text) => {
        if (typeof text !== 'string') throw new PatchMismatch('append needs a text');
        return text + op.value;
      }) as T;
    case 'push':
      return update(state, path, (list) => {
        if (!Array.isArray(list)) throw new PatchMismatch('push needs a list');
        return list.concat(op.value);
      }) as T;
    default:
      throw new PatchMismatch(`unknown operation ${(op as { op: unknown }).op as string}`);
  }
}

export function applyOps<T>(state: T, ops: StoreOp[]): T {
  return ops.reduce(applyOp, state);
}
