// The coach mode's page; for now only its title.
export function CoachPage() {
  return (
    <section className="page-placeholder">
      <h1>教练</h1>
    </section>
  );
}
