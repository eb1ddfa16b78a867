// Placeholder until the Markdown renderer lands: the text as it stands.
export function MessageContent({ content }: { content: string; streaming?: boolean }) {
  return <div style={{ whiteSpace: 'pre-wrap' }}>{content}</div>;
}
