// The agent development page; for now only its title.
export function AgentPage() {
  return (
    <section className="page-placeholder">
      <h1>智能体开发</h1>
    </section>
  );
}
