import 'katex/dist/katex.min.css';
import './markdown.css';

import { Fragment, memo, useMemo, useState, type ReactElement, type ReactNode } from 'react';

import { IncrementalRenderer, type RenderedAnswer } from './incremental';
import { renderDocument } from './pipeline';

interface Props {
  content: string;
  streaming?: boolean;
}

// `?render=whole` in the page's URL draws every answer from its whole text on each update, as
// the drawing was before answers were rendered block by block; the chat streaming benchmark
// compares the two in the running program. Read once, when the page loads.
const drawWhole =
  typeof location !== 'undefined' && new URLSearchParams(location.search).get('render') === 'whole';

// The answer of one model: a waiting mark before the first piece, then the text as Markdown
// with math and highlighted code, with a caret while the stream lasts. A card redraws at every
// change of its answer's measurements; its text only when the text itself changed.
export const MessageContent = memo(function MessageContent({ content, streaming = false }: Props) {
  if (!content) {
    return streaming ? <Waiting /> : <div className="md-empty">暂无内容</div>;
  }
  if (drawWhole) return <WholeMarkdown content={content} streaming={streaming} />;
  return <StreamedMarkdown content={content} streaming={streaming} />;
});

function Waiting() {
  return (
    <div className="md-waiting">
      <span className="md-dot" />
      <span className="md-dot" />
      <span className="md-dot" />
      <span className="md-waiting-text">等待响应…</span>
    </div>
  );
}

function Caret() {
  return <span className="md-caret" aria-hidden />;
}

// Block elements separated by the line breaks the whole text's rendering puts between them.
function joinBlocks(blocks: (ReactNode | null)[]): ReactNode[] {
  const out: ReactNode[] = [];
  let first = true;
  blocks.forEach((element, index) => {
    if (!element) return;
    out.push(
      <Fragment key={index}>
        {first ? null : '\n'}
        {element}
      </Fragment>,
    );
    first = false;
  });
  return out;
}

// Finished blocks are drawn in chunks of at least this many, each of which the browser skips
// while it is out of sight (see .md-chunk in markdown.css).
export const CHUNK_BLOCKS = 16;

// A chunk ends with a paragraph before a paragraph or a heading. A chunk keeps the margins of
// its first and last blocks inside it and drops its last one, so the space between two chunks is
// the next block's top margin: for these blocks, what the two margins would make together.
function endsChunk(answer: RenderedAnswer, index: number): boolean {
  const next = answer.kinds[index + 1]?.first;
  return answer.kinds[index]?.last === 'paragraph' && (next === 'paragraph' || next === 'heading');
}

interface ChunkProps {
  blocks: (ReactElement | null)[];
  // Whether a drawn block comes before the chunk (its line break then goes before the chunk).
  after: boolean;
}

function sameBlocks(a: ChunkProps, b: ChunkProps): boolean {
  return (
    a.after === b.after &&
    a.blocks.length === b.blocks.length &&
    a.blocks.every((block, index) => block === b.blocks[index])
  );
}

// Finished blocks, which React leaves alone while the answer grows.
const MarkdownChunk = memo(function MarkdownChunk({ blocks, after }: ChunkProps) {
  return (
    <>
      {after ? '\n' : null}
      <div className="md-chunk">{joinBlocks(blocks)}</div>
    </>
  );
}, sameBlocks);

function chunkedBlocks(answer: RenderedAnswer): ReactNode[] {
  const { blocks, finished } = answer;
  const out: ReactNode[] = [];
  let start = 0;
  let drawn = false;
  // Both blocks at a chunk's border are finished: a border never moves once drawn.
  for (let index = 0; index + 1 < finished; index++) {
    if (index + 1 - start < CHUNK_BLOCKS || !endsChunk(answer, index)) continue;
    const chunk = blocks.slice(start, index + 1);
    out.push(<MarkdownChunk key={`chunk-${start}`} blocks={chunk} after={drawn} />);
    drawn ||= chunk.some(Boolean);
    start = index + 1;
  }
  const rest = joinBlocks(blocks.slice(start));
  out.push(
    <Fragment key="rest">
      {drawn && rest.length ? '\n' : null}
      {rest}
    </Fragment>,
  );
  return out;
}

function StreamedMarkdown({ content, streaming }: Required<Props>) {
  // One renderer per answer: it remembers the finished blocks of this text.
  const [renderer] = useState(() => new IncrementalRenderer());
  const answer = useMemo(() => renderer.render(content), [renderer, content]);
  return (
    <div className="md-content">
      {chunkedBlocks(answer)}
      {answer.footnotes && (
        <>
          {'\n'}
          {answer.footnotes}
        </>
      )}
      {streaming && <Caret />}
    </div>
  );
}

// The same drawing made from the whole text every time; what the incremental one must equal.
export function WholeMarkdown({ content, streaming = false }: Props) {
  const element = useMemo(() => renderDocument(content), [content]);
  return (
    <div className="md-content">
      {element}
      {streaming && <Caret />}
    </div>
  );
}
