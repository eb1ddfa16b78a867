// One test case in the task editor: its header (open/close, enabled, name, message count,
// delete) and, open, its messages with their variables. Every edit hands the whole changed case
// up; the editor sends the task's case list with it.

import { ChevronDown, ChevronRight, Plus, Trash2 } from 'lucide-react';
import { useState } from 'react';

import type { CaseMessage, TestCase } from '../bridge/records';
import {
  addVariable,
  newMessage,
  removeById,
  removeVariable,
  renameVariable,
  replaceById,
  setVariableValue,
  withRole,
  type Rename,
  type VariableMap,
} from './logic';

const USER_PLACEHOLDER = '输入给运行模型的消息，可引用 {{变量}}';
const ASSISTANT_PLACEHOLDER = '该轮期望回答；最后一条 Assistant 用作评测参考答案';

interface VariableRowProps {
  name: string;
  value: string;
  locked: boolean;
  onRename: (oldName: string, typed: string) => Rename['kind'];
  onValue: (name: string, value: string) => void;
  onRemove: (name: string) => void;
}

// The name field shows what is typed while it still stands for this variable: a trailing space
// the stored (trimmed) name leaves out, or a name that is not stored yet — one another variable
// holds (storing it would overwrite that variable), or none at all. An emptied name removes the
// variable only when the field is left: clearing a name to type another must not lose the
// value. Leaving the field shows the stored name again.
function VariableRow({ name, value, locked, onRename, onValue, onRemove }: VariableRowProps) {
  const [pending, setPending] = useState<{ text: string; held: boolean } | null>(null);
  const shown = pending && (pending.held || pending.text.trim() === name) ? pending.text : name;
  const taken = pending !== null && pending.held && pending.text.trim() !== '';
  const type = (text: string) => {
    if (text.trim() === '') setPending({ text, held: true });
    else setPending({ text, held: onRename(name, text) === 'taken' });
  };
  const leave = () => {
    if (pending?.held && pending.text.trim() === '') onRename(name, '');
    setPending(null);
  };
  return (
    <div className="coach-variable">
      <input
        className={
          taken ? 'coach-input coach-variable-name is-taken' : 'coach-input coach-variable-name'
        }
        placeholder="变量名"
        value={shown}
        disabled={locked}
        aria-invalid={taken || undefined}
        onChange={(event) => type(event.target.value)}
        onBlur={leave}
      />
      <input
        className="coach-input coach-variable-value"
        placeholder="测试值"
        value={value}
        disabled={locked}
        onChange={(event) => onValue(name, event.target.value)}
      />
      <button
        type="button"
        className="coach-icon-button is-danger"
        title="删除变量"
        aria-label="删除变量"
        disabled={locked}
        onClick={() => onRemove(name)}
      >
        <Trash2 size={13} aria-hidden />
      </button>
    </div>
  );
}

// The rows keep their identity through a rename (which moves the variable to the end of the
// map), so the name field being typed in keeps its focus and its text.
function VariableRows({
  map,
  locked,
  onChange,
}: {
  map: VariableMap;
  locked: boolean;
  onChange: (map: VariableMap) => void;
}) {
  // The row key of each renamed variable: the name the row had when it was first drawn.
  const [keys, setKeys] = useState<ReadonlyMap<string, string>>(new Map());

  const rename = (oldName: string, typed: string): Rename['kind'] => {
    const result = renameVariable(map, oldName, typed);
    if (result.kind !== 'renamed') return result.kind;
    const newName = typed.trim();
    setKeys((before) => {
      const next = new Map(before);
      const key = before.get(oldName) ?? oldName;
      next.delete(oldName);
      if (newName !== '') next.set(newName, key);
      return next;
    });
    onChange(result.map);
    return result.kind;
  };

  const used = new Set<string>();
  const rows = Object.entries(map).map(([name, value]) => {
    let key = keys.get(name) ?? name;
    // A new variable may bear a name a renamed row started from.
    if (used.has(key)) key = `${key}\u0000${name}`;
    used.add(key);
    return (
      <VariableRow
        key={key}
        name={name}
        value={value}
        locked={locked}
        onRename={rename}
        onValue={(variable, text) => onChange(setVariableValue(map, variable, text))}
        onRemove={(variable) => onChange(removeVariable(map, variable))}
      />
    );
  });

  return (
    <div className="coach-variables">
      {rows}
      <button
        type="button"
        className="coach-small-button"
        disabled={locked}
        onClick={() => onChange(addVariable(map))}
      >
        <Plus size={12} aria-hidden />
        添加变量值
      </button>
    </div>
  );
}

function MessageEditor({
  message,
  locked,
  onChange,
  onRemove,
}: {
  message: CaseMessage;
  locked: boolean;
  onChange: (message: CaseMessage) => void;
  onRemove: (id: string) => void;
}) {
  const isUser = message.role !== 'assistant';
  return (
    <div className="coach-message">
      <div className="coach-message-head">
        <select
          className="coach-input coach-role"
          value={isUser ? 'user' : 'assistant'}
          disabled={locked}
          onChange={(event) =>
            onChange(withRole(message, event.target.value === 'assistant' ? 'assistant' : 'user'))
          }
        >
          <option value="user">User 输入</option>
          <option value="assistant">Assistant 期望</option>
        </select>
        <button
          type="button"
          className="coach-icon-button is-danger"
          title="删除消息"
          aria-label="删除消息"
          disabled={locked}
          onClick={() => onRemove(message.id)}
        >
          <Trash2 size={13} aria-hidden />
        </button>
      </div>
      <textarea
        className="coach-input coach-message-content"
        rows={3}
        placeholder={isUser ? USER_PLACEHOLDER : ASSISTANT_PLACEHOLDER}
        value={message.content}
        disabled={locked}
        onChange={(event) => onChange({ ...message, content: event.target.value })}
      />
      {isUser ? (
        <VariableRows
          map={message.variable ?? {}}
          locked={locked}
          onChange={(variable) => onChange({ ...message, variable })}
        />
      ) : null}
    </div>
  );
}

export interface CaseCardProps {
  testCase: TestCase;
  startsOpen: boolean;
  locked: boolean;
  onChange: (testCase: TestCase) => void;
  onRemove: (id: string) => void;
}

export function CaseCard({ testCase, startsOpen, locked, onChange, onRemove }: CaseCardProps) {
  const [open, setOpen] = useState(startsOpen);
  const messages = testCase.messages;
  const setMessages = (next: CaseMessage[]) => onChange({ ...testCase, messages: next });
  const Chevron = open ? ChevronDown : ChevronRight;
  const toggleLabel = open ? '收起用例' : '展开用例';

  return (
    <div className={open ? 'coach-case is-open' : 'coach-case'} data-case-id={testCase.id}>
      <div className="coach-case-head">
        <button
          type="button"
          className="coach-icon-button"
          title={toggleLabel}
          aria-label={toggleLabel}
          aria-expanded={open}
          onClick={() => setOpen((was) => !was)}
        >
          <Chevron size={14} aria-hidden />
        </button>
        <input
          type="checkbox"
          className="coach-check"
          checked={testCase.enabled}
          disabled={locked}
          onChange={(event) => onChange({ ...testCase, enabled: event.target.checked })}
        />
        <input
          className="coach-case-name"
          value={testCase.name}
          disabled={locked}
          onChange={(event) => onChange({ ...testCase, name: event.target.value })}
        />
        <span className="coach-case-count">{`${messages.length} 条消息`}</span>
        <button
          type="button"
          className="coach-icon-button is-danger"
          title="删除用例"
          aria-label="删除用例"
          disabled={locked}
          onClick={() => onRemove(testCase.id)}
        >
          <Trash2 size={13} aria-hidden />
        </button>
      </div>
      {open ? (
        <div className="coach-case-body">
          {messages.map((message) => (
            <MessageEditor
              key={message.id}
              message={message}
              locked={locked}
              onChange={(next) => setMessages(replaceById(messages, next))}
              onRemove={(id) => setMessages(removeById(messages, id))}
            />
          ))}
          <div className="coach-case-adds">
            <button
              type="button"
              className="coach-small-button"
              disabled={locked}
              onClick={() => setMessages([...messages, newMessage('user')])}
            >
              <Plus size={12} aria-hidden />
              User
            </button>
            <button
              type="button"
              className="coach-small-button"
              disabled={locked}
              onClick={() => setMessages([...messages, newMessage('assistant')])}
            >
              <Plus size={12} aria-hidden />
              Assistant
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
