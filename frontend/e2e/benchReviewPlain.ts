import type { JsonObject } from '../src/clientState';
import { categoriesFor, signedAmount } from '../src/reviewView';
import { localDateTime, objectOf, textOr } from '../src/viewSupport';

// The review list's markup built with plain DOM calls: the same elements,
// classes, attributes, texts and listeners as the client's cards, from the
// same helpers, with no framework in between. The benchmark's reference for
// the client's first render.

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className !== undefined) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className: string, text: string, onClick: () => void): HTMLButtonElement {
  const node = document.createElement('button');
  node.type = 'button';
  node.className = className;
  node.textContent = text;
  node.addEventListener('click', onClick);
  return node;
}

function card(
  transaction: JsonObject,
  categories: JsonObject[],
  nameId: string,
  chosen: (id: unknown) => void,
): HTMLElement {
  const suggestion = transaction.suggestion ? objectOf(transaction.suggestion) : null;
  const when = localDateTime(transaction.transaction_time);
  const incoming = transaction.direction === 'incoming';

  const article = element('article', 'transaction card');
  article.setAttribute('aria-labelledby', nameId);
  const head = element('div', 'transaction-head');
  const who = element('div');
  const name = element('strong', undefined, textOr(transaction.counterparty, 'Unknown counterparty'));
  name.id = nameId;
  who.append(name, element('small', undefined, `${textOr(transaction.reference, 'No reference')} · ${when}`));
  head.append(who, element('strong', incoming ? 'positive' : 'negative', signedAmount(transaction)));
  article.append(head);
  if (suggestion) article.append(element('p', 'suggestion', `Suggested: ${textOr(suggestion.label, '')}`));

  const grid = element('div', 'category-grid');
  for (const category of categoriesFor(transaction.direction, categories))
    grid.append(button('category-button', textOr(category.label, ''), () => chosen(category.id)));
  article.append(grid);

  const details = element('details');
  const actions = element('div', 'details-actions');
  if (suggestion)
    actions.append(button('compact', 'Use suggestion + remember counterparty', () => chosen(suggestion.category_id)));
  const label = element('label', 'file-label', 'Attach receipt/document');
  const input = element('input');
  input.type = 'file';
  input.addEventListener('change', () => chosen(transaction.id));
  label.append(input);
  actions.append(label);
  details.append(element('summary', undefined, 'Remember / evidence'), actions);
  article.append(details);
  return article;
}

/** The whole list as one section, ready to be put into the page. */
export function plainReviewList(
  transactions: JsonObject[],
  categories: JsonObject[],
  chosen: (id: unknown) => void,
): HTMLElement {
  const section = element('section', 'review-list');
  transactions.forEach((transaction, i) => section.append(card(transaction, categories, `plain-${i}`, chosen)));
  return section;
}
