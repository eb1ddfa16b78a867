// One model's answer in a round: header with status and rank, the measurements, the error, the
// speed grid and the text.

import { Brain, Clock, Hash, RotateCw, Zap, type LucideIcon } from 'lucide-react';
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type RefObject,
} from 'react';

import type { ModelConfig, ModelResponse } from '../bridge/records';
import { RankBadge, StatusBadge } from '../components/badges';
import { CollapsibleSection } from '../components/CollapsibleSection';
import { MessageContent } from './markdown/MessageContent';
import {
  currentSpeedText,
  figuresText,
  formatDuration,
  isStopped,
  outOfRace,
  tokenCountText,
} from './metrics';
import { useRedrawTurns } from './redrawTurns';
import { SpeedGrid } from './SpeedGrid';
import { useBeenNear, useOnScreen } from './useOnScreen';

export interface ResponseCardProps {
  config: ModelConfig;
  response: ModelResponse;
  rank: number;
  dotSize: number;
  onRetry?: () => void;
}

// How close (in pixels) to the end of the text the reader must be for the box to keep up with a
// streaming answer.
const FOLLOW_SLACK = 60;

// The model's colour at alpha 0x22 for the icon tile; colours not in #rrggbb form get a mix.
function tileBackground(color: string): string {
  return /^#[0-9a-fA-F]{6}$/.test(color)
    ? `${color}22`
    : `color-mix(in srgb, ${color} 13%, transparent)`;
}

function Measure({ Icon, label, value }: { Icon: LucideIcon; label: string; value: string }) {
  return (
    <span className="measure">
      <Icon size={12} strokeWidth={2} aria-hidden />
      <span className="measure-label">{label}</span>
      <span className="measure-value">{value}</span>
    </span>
  );
}

// Keeps the text box at its end while the answer streams, unless the reader scrolled up. The
// reader counts as following when near the end with the new text in place, and also when the box
// still stands where it was last put: one large piece (a tool result) must not shake them off.
// The position is compared rather than scroll events awaited, because a new piece can be drawn
// before the event of the reader's scroll arrives. The box is moved when its text has grown, as
// the browser reports it after laying the page out: measuring right after each redraw would make
// the browser lay the page out once more for every card. The last piece of an answer is drawn
// together with the answer's end (a streaming card redraws only on its turn), so it is measured
// once more when the stream ends, before the observer is gone.
function useFollowText(streaming: boolean) {
  const box = useRef<HTMLDivElement>(null);
  const text = useRef<HTMLDivElement>(null);
  // Where the box was last put; NaN once the reader has moved away from it.
  const placed = useRef<number | null>(null);
  const follow = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const near = el.scrollHeight - (el.scrollTop + el.clientHeight) <= FOLLOW_SLACK;
    const untouched = placed.current === null || Math.abs(el.scrollTop - placed.current) <= 1;
    if (near || untouched) {
      el.scrollTop = el.scrollHeight;
      placed.current = el.scrollTop;
    } else {
      placed.current = Number.NaN;
    }
  }, []);
  useEffect(() => {
    const inner = text.current;
    if (!inner || !streaming || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(follow);
    observer.observe(inner);
    return () => observer.disconnect();
  }, [streaming, follow]);
  const wasStreaming = useRef(streaming);
  useLayoutEffect(() => {
    if (wasStreaming.current && !streaming && typeof ResizeObserver !== 'undefined') follow();
    wasStreaming.current = streaming;
  }, [streaming, follow]);
  return { box, text };
}

// What a card shows: while its answer streams and the card is out of sight, the card goes on
// showing what it showed last (the store has it all, and the card catches up as it comes near
// the view); a settled answer is shown at once, wherever its card is. The value is kept when the
// card leaves the view and let go when it comes back: state set while drawing, only at those
// two moments (React draws the card again at once, before anything below it), so a card in
// sight is drawn once per change.
function useShownWhile<T>(value: T, show: boolean): T {
  const [kept, setKept] = useState<{ value: T } | null>(null);
  if (show) {
    if (kept !== null) setKept(null);
    return value;
  }
  if (kept === null) {
    setKept({ value });
    return value;
  }
  return kept.value;
}

// Seconds since `running` became true, ticking once a second while it stays so (a card thinks
// once: its answer's first piece ends it).
function useSecondsRunning(running: boolean): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (!running) return;
    const start = Date.now();
    const timer = setInterval(() => setSeconds(Math.floor((Date.now() - start) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return seconds;
}

// The model's reasoning, apart from its answer and closed at first: "思考中…" with the time
// spent while it thinks, then the whole reasoning for whoever opens it. Its own clock, so the
// card is not redrawn each second.
function ReasoningSection({ response }: { response: ModelResponse }) {
  const thinking = response.status === 'streaming' && response.content === '';
  const seconds = useSecondsRunning(thinking);
  const { anyTtft, ttft } = response;
  const spent = anyTtft !== undefined && anyTtft > 0 && ttft > anyTtft ? ttft - anyTtft : 0;
  const note = thinking ? `${seconds}s` : spent > 0 ? formatDuration(spent) : undefined;
  return (
    <CollapsibleSection title={thinking ? '思考中…' : '思考过程'} note={note} defaultOpen={false}>
      <div className="response-reasoning">{response.reasoning}</div>
    </CollapsibleSection>
  );
}

// Longer than the 480-pixel text box can show: such an answer fills its box.
const FILLS_BOX_CHARS = 1500;

// An answer far from the view: a short one as written, a long one as the space it will fill
// (laying out the text of dozens of long answers cost as much as drawing a few of them).
function PlainText({ content }: { content: string }) {
  if (content.length > FILLS_BOX_CHARS) return <div className="md-content md-plain is-full" />;
  return <div className="md-content md-plain">{content}</div>;
}

export function ResponseCard({ config, response, rank, dotSize, onRetry }: ResponseCardProps) {
  const card = useRef<HTMLElement>(null);
  const settled = response.status === 'done' || response.status === 'error';
  const show = useOnScreen(card) || settled;
  // A streaming answer is drawn as of its card's last turn; see redrawTurns.ts.
  const shownResponse = useRedrawTurns(
    useShownWhile(response, show),
    response.status === 'streaming',
  );
  const shownRank = useShownWhile(rank, show);
  // The round hands over a new retry function at each redraw; the view keeps one that calls the
  // latest (handed over as each drawing is committed, before a click can reach it), so that it
  // redraws only when what it shows changes.
  const latestRetry = useRef(onRetry);
  useLayoutEffect(() => {
    latestRetry.current = onRetry;
  });
  const retry = useCallback(() => latestRetry.current?.(), []);
  return (
    <CardView
      card={card}
      config={config}
      response={shownResponse}
      rank={shownRank}
      dotSize={dotSize}
      onRetry={onRetry ? retry : undefined}
    />
  );
}

interface CardViewProps extends ResponseCardProps {
  card: RefObject<HTMLElement | null>;
}

const CardView = memo(function CardView({
  card,
  config,
  response,
  rank,
  dotSize,
  onRetry,
}: CardViewProps) {
  const { status } = response;
  const measured = status === 'streaming' || status === 'done' || status === 'error';
  const settled = status === 'done' || status === 'error';
  const streaming = status === 'streaming';
  // Settled as an error by the core, but the reader chose it: no red marks.
  const stopped = isStopped(response);
  const text = response.content;
  const { box, text: textBox } = useFollowText(streaming);
  // Opening a long chat draws dozens of answers; until they come near the view, the far ones
  // show their plain text (a long one the space it fills) and leave their dots undrawn.
  const drawText = useBeenNear(card);

  const gridNote = measured
    ? `${response.speedDots.length} 格 · ${tokenCountText(response)} tokens`
    : undefined;
  // An average of estimated tokens carries "≈"; one measured over less than 0.3 s says so.
  const approx = response.usageSource === 'estimate' ? '≈' : '';
  const contentNote =
    status === 'done' && response.avgTps > 0
      ? `均速 ${approx}${response.avgTps} t/s · ${formatDuration(response.totalTime)}` +
        (response.shortMeasure ? ' · 测量不足0.3s' : '')
      : undefined;
  const figures = settled ? figuresText(response) : '';
  const showAnyTtft =
    response.anyTtft !== undefined &&
    response.anyTtft > 0 &&
    (Boolean(response.reasoning) || response.anyTtft !== response.ttft);

  return (
    <article ref={card} className="response-card" aria-label={config.name} data-status={status}>
      <header className="response-header" style={{ borderTopColor: config.color }}>
        <div
          className="response-icon"
          style={{ color: config.color, background: tileBackground(config.color) }}
          aria-hidden
        >
          {config.icon}
        </div>
        <div className="response-names">
          <div className="response-name">{config.name}</div>
          <div className="response-model">{config.model}</div>
        </div>
        <div className="response-marks">
          <StatusBadge status={stopped ? 'stopped' : status} />
          {settled && onRetry ? (
            <button
              type="button"
              className="response-retry"
              title="重试"
              aria-label="重试"
              onClick={onRetry}
            >
              <RotateCw size={13} strokeWidth={2} />
            </button>
          ) : null}
          <RankBadge rank={rank} outOfRace={outOfRace(response)} />
        </div>
      </header>

      {measured ? (
        <div className="response-measures">
          <Measure Icon={Clock} label="首token" value={formatDuration(response.ttft)} />
          {showAnyTtft ? (
            <Measure Icon={Brain} label="首响应" value={formatDuration(response.anyTtft ?? 0)} />
          ) : null}
          <Measure
            Icon={Zap}
            label="当前"
            value={currentSpeedText(response.currentTps, response.avgTps)}
          />
          <Measure Icon={Hash} label="tokens" value={tokenCountText(response)} />
          {status === 'done' ? (
            <Measure Icon={Clock} label="耗时" value={formatDuration(response.totalTime)} />
          ) : null}
        </div>
      ) : null}

      {figures ? (
        <div className="response-figures" data-testid="answer-figures">
          {figures}
        </div>
      ) : null}

      {status === 'error' && !stopped && response.error ? (
        <div className="response-error" role="alert">
          {response.error}
        </div>
      ) : null}

      <CollapsibleSection title="速度网格" note={gridNote}>
        <SpeedGrid
          paintDots={drawText}
          dots={response.speedDots}
          streaming={streaming}
          dotSize={dotSize}
          currentTps={response.currentTps}
          avgTps={response.avgTps}
          totalTokens={Math.round(response.totalTokens)}
        />
      </CollapsibleSection>

      {response.reasoning ? <ReasoningSection response={response} /> : null}

      <CollapsibleSection title="输出内容" note={contentNote}>
        <div
          ref={box}
          className="response-content"
          data-answer-box={status === 'pending' || status === 'streaming' ? 'live' : 'settled'}
        >
          <div ref={textBox}>
            {drawText ? (
              <MessageContent
                content={text}
                streaming={status === 'pending' || status === 'streaming'}
              />
            ) : (
              <PlainText content={text} />
            )}
          </div>
        </div>
      </CollapsibleSection>
    </article>
  );
});
