// The trial run's input: a text the user edits, and the controls built from the start node's
// inputs that read and write it as an object.

export interface StartInput {
  name: string;
  type: string;
}

// The object the controls show: the text parsed as JSON when that gives an object (not a list);
// when the text does not parse and the start node has exactly one input, that input holding the
// whole text; otherwise an empty object.
export function currentInputObject(
  text: string,
  inputs: readonly StartInput[],
): Record<string, unknown> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return inputs.length === 1 ? { [inputs[0]!.name]: text } : {};
  }
  return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)
    ? (parsed as Record<string, unknown>)
    : {};
}

// The run input text after a control set one member: the whole object, indented by two spaces.
export function withInputMember(
  text: string,
  inputs: readonly StartInput[],
  name: string,
  value: unknown,
): string {
  return JSON.stringify({ ...currentInputObject(text, inputs), [name]: value }, null, 2);
}
