// The bottom bar of the chat: the message field with send and stop, the fold-out row of grid and
// generation settings, and a preview of the global system prompt.

import { Send, SlidersHorizontal, Square } from 'lucide-react';
import { memo, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';

import { callHost } from '../bridge/calls';
import { useStore } from '../bridge/StoresProvider';
import { useBoundValue } from '../bridge/useBoundValue';
import { RangeInput } from '../components/RangeInput';
import { cutText } from './layout';
import './InputBar.css';

export interface InputBarProps {
  onSend: (text: string) => void;
  onStop: () => void;
  streaming: boolean;
  disabled: boolean;
}

const PROMPT_PREVIEW = 80;
const FIELD_MIN = 42;
const FIELD_MAX = 200;

type NumberSetting = 'tokensPerDot' | 'dotSize' | 'temperature' | 'maxTokens';

function saveSetting(name: NumberSetting, value: number): Promise<unknown> {
  return callHost('config.updateSettings', { fields: { [name]: value } });
}

function useSetting(name: NumberSetting) {
  const { settings } = useStore('config');
  return useBoundValue<number>(settings[name], (value) => saveSetting(name, value));
}

function Slider({
  label,
  name,
  min,
  max,
  step,
  show,
}: {
  label: string;
  name: 'tokensPerDot' | 'dotSize' | 'temperature';
  min: number;
  max: number;
  step: number;
  show: (value: number) => string;
}) {
  const [value, change] = useSetting(name);
  return (
    <label className="input-param">
      <span className="input-param-label">{label}</span>
      <RangeInput
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={Number(value)}
        onChange={(event) => change(Number(event.target.value))}
      />
      <span className="input-param-value">{show(Number(value))}</span>
    </label>
  );
}

// A number typed digit by digit passes through values that are no number at all (an empty
// field); those stay in the field and only whole numbers are stored.
function MaxTokensField() {
  const [value, change] = useSetting('maxTokens');
  const [typing, setTyping] = useState<string | null>(null);
  return (
    <label className="input-param">
      <span className="input-param-label">Max tokens</span>
      <input
        className="input-param-number"
        aria-label="Max tokens"
        type="number"
        min={256}
        max={32768}
        step={256}
        value={typing ?? String(value)}
        onChange={(event) => {
          const text = event.target.value;
          setTyping(text);
          const number = Number(text);
          if (text.trim() !== '' && Number.isFinite(number)) change(number);
        }}
        onBlur={() => setTyping(null)}
      />
    </label>
  );
}

function ParameterRow() {
  return (
    <div className="input-params" data-testid="input-params">
      <Slider
        label="每格 token 数"
        name="tokensPerDot"
        min={1}
        max={10}
        step={1}
        show={(v) => String(v)}
      />
      <Slider label="网格尺寸" name="dotSize" min={6} max={14} step={1} show={(v) => `${v}px`} />
      <Slider
        label="Temperature"
        name="temperature"
        min={0}
        max={2}
        step={0.1}
        show={(v) => v.toFixed(1)}
      />
      <MaxTokensField />
    </div>
  );
}

function PromptPreview() {
  const { settings } = useStore('config');
  const prompt = settings.globalSystemPrompt;
  if (!prompt) return null;
  const preview = cutText(prompt, PROMPT_PREVIEW);
  return (
    <div className="input-prompt-preview" title={prompt}>
      {`System: ${preview.text}${preview.cut ? '…' : ''}`}
    </div>
  );
}

// Memoised: the page above it redraws every frame while answers stream.
export const InputBar = memo(function InputBar({
  onSend,
  onStop,
  streaming,
  disabled,
}: InputBarProps) {
  const [text, setText] = useState('');
  const [paramsOpen, setParamsOpen] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);

  // The field grows with its lines up to its cap and scrolls beyond it.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    const height = Math.min(Math.max(el.scrollHeight, FIELD_MIN), FIELD_MAX);
    el.style.height = `${height}px`;
    el.style.overflowY = el.scrollHeight > FIELD_MAX ? 'auto' : 'hidden';
  }, [text]);

  const blank = text.trim() === '';

  const send = () => {
    const message = text.trim();
    if (message === '' || streaming || disabled) return;
    onSend(message);
    setText('');
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    // Enter that confirms an input method's candidate belongs to the input method.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    send();
  };

  return (
    <div className="input-bar">
      {paramsOpen ? <ParameterRow /> : null}
      <PromptPreview />
      <div className="input-line">
        <button
          type="button"
          className={`input-icon-button input-params-toggle${paramsOpen ? ' is-open' : ''}`}
          title="输入参数设置"
          aria-label="输入参数设置"
          aria-pressed={paramsOpen}
          onClick={() => setParamsOpen((was) => !was)}
        >
          <SlidersHorizontal size={17} strokeWidth={1.9} />
        </button>
        <textarea
          ref={field}
          className="input-field"
          rows={1}
          value={text}
          disabled={disabled}
          placeholder="输入消息… (Enter 发送，Shift+Enter 换行)"
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
        />
        {streaming ? (
          <button
            key="stop"
            type="button"
            className="input-icon-button input-stop"
            title="停止生成"
            aria-label="停止生成"
            onClick={onStop}
          >
            <Square size={15} strokeWidth={2.2} fill="currentColor" />
          </button>
        ) : (
          <button
            key="send"
            type="button"
            className="input-icon-button input-send"
            title="发送 (Enter)"
            aria-label="发送 (Enter)"
            disabled={blank || disabled}
            onClick={send}
          >
            <Send size={16} strokeWidth={2} />
          </button>
        )}
      </div>
    </div>
  );
});
