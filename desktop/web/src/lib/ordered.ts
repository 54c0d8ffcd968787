/**
 * Keeps answers of repeated reads in the order the reads were sent: an answer
 * is taken only when no later read has already been answered, so a slow,
 * older answer never overwrites a newer one.
 */
export class OrderedAnswers {
  private issued = 0;
  private applied = 0;

  /** Ticket for a read about to be sent. */
  next(): number {
    return ++this.issued;
  }

  /** Whether the answer of `ticket` may be shown; marks it as the newest shown. */
  accept(ticket: number): boolean {
    if (ticket <= this.applied) return false;
    this.applied = ticket;
    return true;
  }
}
