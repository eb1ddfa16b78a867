// How links and code blocks of an answer are drawn; every other element keeps its own tag and
// is styled by markdown.css.

import type { Element, ElementContent } from 'hast';
import {
  Children,
  cloneElement,
  isValidElement,
  type ComponentProps,
  type MouseEvent,
  type ReactNode,
} from 'react';

import { CopyButton } from '../../components/CopyButton';
import { CodeLines, codeContent } from './codeLines';

type WithNode<T extends keyof React.JSX.IntrinsicElements> = ComponentProps<T> & { node?: Element };

function textOf(node: ElementContent): string {
  if (node.type === 'text') return node.value;
  if (node.type === 'element') return node.children.map(textOf).join('');
  return '';
}

function codeChild(pre: Element | undefined): Element | undefined {
  return pre?.children.find(
    (child): child is Element => child.type === 'element' && child.tagName === 'code',
  );
}

function hasLanguage(code: Element | undefined): boolean {
  const classes = code?.properties.className;
  return Array.isArray(classes) && classes.some((c) => String(c).startsWith('language-'));
}

// The block's `code` element with its lines, which were set aside from the tree (codeLines.tsx).
function withLines(children: ReactNode, content: ElementContent[]): ReactNode {
  return Children.map(children, (child) =>
    isValidElement(child) && child.type === 'code'
      ? cloneElement(child, undefined, <CodeLines content={content} />)
      : child,
  );
}

function CodeBlock({ node, children, ...rest }: WithNode<'pre'>) {
  const code = codeChild(node);
  const content = code ? codeContent(code) : [];
  const drawn = withLines(children, content);
  if (!hasLanguage(code)) {
    return (
      <div className="md-codeblock">
        <pre {...rest}>{drawn}</pre>
      </div>
    );
  }
  const source = content
    .map(textOf)
    .join('')
    .replace(/\r?\n$/, '');
  return (
    <div className="md-codeblock">
      <pre {...rest}>{drawn}</pre>
      <CopyButton text={source} label="复制代码" className="md-copy" />
    </div>
  );
}

// Footnote calls and back references point into the same answer. Several answers on one page
// carry the same footnote ids, so the target is looked up inside this answer only.
function scrollWithinAnswer(event: MouseEvent<HTMLAnchorElement>) {
  const id = decodeURIComponent(event.currentTarget.hash.slice(1));
  const answer = event.currentTarget.closest('.md-content');
  const target = answer?.querySelector(`[id="${CSS.escape(id)}"]`);
  event.preventDefault();
  target?.scrollIntoView({ block: 'nearest' });
}

function Link({ node: _node, href, children, ...rest }: WithNode<'a'>) {
  // An emptied target (a scheme that is not allowed) or no target at all: not a link.
  if (!href) return <span className="md-link-inert">{children}</span>;
  if (href.startsWith('#')) {
    return (
      <a {...rest} href={href} onClick={scrollWithinAnswer}>
        {children}
      </a>
    );
  }
  // The desktop window hands new-window links to the system browser.
  return (
    <a {...rest} href={href} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

// A wide table scrolls sideways inside its own box instead of widening the answer.
function Table({ node: _node, ...rest }: WithNode<'table'>) {
  return (
    <div className="md-table-wrap">
      <table {...rest} />
    </div>
  );
}

// An emptied source is left out rather than set to "", which would fetch the page itself.
function Image({ node: _node, src, alt, ...rest }: WithNode<'img'>) {
  return <img {...rest} alt={alt} src={src || undefined} />;
}

export const markdownComponents = { a: Link, img: Image, pre: CodeBlock, table: Table };
