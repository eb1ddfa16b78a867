import 'katex/dist/katex.min.css';
import './markdown.css';

import { Fragment, memo, useMemo, useState, type ReactNode } from 'react';

import { IncrementalRenderer } from './incremental';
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

function StreamedMarkdown({ content, streaming }: Required<Props>) {
  // One renderer per answer: it remembers the finished blocks of this text.
  const [renderer] = useState(() => new IncrementalRenderer());
  const { blocks, footnotes } = useMemo(() => renderer.render(content), [renderer, content]);
  return (
    <div className="md-content">
      {joinBlocks(blocks)}
      {footnotes && (
        <>
          {'\n'}
          {footnotes}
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
