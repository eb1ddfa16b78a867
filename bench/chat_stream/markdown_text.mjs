// Model answers as the chat streaming benchmark sends them, and the stored history it starts on:
// mixed Chinese and English Markdown with headings, paragraphs, lists, quotes, code blocks,
// inline and display math and tables, drawn from a seeded generator so that every run (and both
// rendering modes) streams the same texts.

// A small, fast, seeded generator (mulberry32): the same seed gives the same texts.
export function randomSource(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (low, high) => low + Math.floor(next() * (high - low + 1));
  const pick = (list) => list[Math.floor(next() * list.length)];
  return { next, int, pick };
}

const CHINESE = [
  '先把问题拆成几个独立的小步骤，每一步都可以单独验证。',
  '这种做法的时间复杂度是线性的，但常数因子比较大。',
  '在实际项目中，我们通常会先写测试，再逐步重构实现。',
  '需要注意的是，缓存失效往往比缓存本身更难处理。',
  '如果输入规模超过一百万行，建议改用流式处理，避免一次性读入内存。',
  '下面的表格对比了三种方案在吞吐量和延迟上的差异。',
  '从结果来看，批量提交可以把写入次数降低一个数量级。',
  '这里的关键在于把可变状态限制在一个很小的范围内。',
  '网络请求失败时应当带上退避重试，并记录每一次失败的原因。',
  '对于并发场景，锁的粒度越细，争用越少，但代码也越复杂。',
  '我们可以用二分查找把查询从线性时间降到对数时间。',
  '换句话说，只要保证每个块的边界稳定，就不必重新解析整个文档。',
  '日志应当包含请求编号，这样排查问题时才能把前后端的记录对上。',
  '最后，别忘了在发布之前跑一遍完整的回归测试。',
];

const ENGLISH = [
  'The first step is to read the input and validate its shape before doing any work.',
  'In practice the bottleneck is rarely the algorithm itself but the memory traffic around it.',
  'A streaming parser keeps only the unfinished tail of the document in memory.',
  'When two writers race, the one that commits last wins unless we compare versions first.',
  'Measure before optimising: the profile usually points somewhere unexpected.',
  'Each retry doubles the delay, capped at thirty seconds, with a little random jitter.',
  'The cache is keyed by the request body, so identical prompts share one entry.',
  'This keeps the hot path free of allocations and the cold path easy to read.',
  'Note that the ordering guarantee holds only within one connection.',
  'For large inputs, sort once and then merge, instead of inserting one element at a time.',
  'The benchmark below compares three strategies on the same machine and the same data.',
  'Small functions with clear names make the control flow obvious at a glance.',
];

const HEADINGS = [
  '思路',
  '实现细节',
  '复杂度分析',
  'Performance notes',
  'Step-by-step plan',
  '边界情况',
  'Error handling',
  '测试方法',
  'Trade-offs',
  '总结',
];

const CODE = [
  [
    'python',
    [
      'def solve(rows):',
      '    totals = [sum(r) for r in rows]',
      '    # 降序输出',
      '    return sorted(totals, reverse=True)',
      '',
      'if __name__ == "__main__":',
      '    print(solve([[1, 2], [3, 4], [5]]))',
    ],
  ],
  [
    'ts',
    [
      'export async function fetchWithRetry(url: string, tries = 3): Promise<Response> {',
      '  for (let attempt = 0; ; attempt++) {',
      '    const response = await fetch(url);',
      '    if (response.ok || attempt + 1 >= tries) return response;',
      '    await new Promise((r) => setTimeout(r, 2 ** attempt * 100));',
      '  }',
      '}',
    ],
  ],
  [
    'cpp',
    [
      '#include <vector>',
      '',
      'int lowerBound(const std::vector<int>& v, int x) {',
      '  int lo = 0, hi = static_cast<int>(v.size());',
      '  while (lo < hi) {',
      '    int mid = lo + (hi - lo) / 2;',
      '    if (v[mid] < x) lo = mid + 1; else hi = mid;',
      '  }',
      '  return lo;',
      '}',
    ],
  ],
  [
    'sh',
    ['set -euo pipefail', 'for f in logs/*.log; do', '  grep -c ERROR "$f"', 'done | sort -n'],
  ],
  [
    'json',
    ['{', '  "model": "demo",', '  "stream": true,', '  "temperature": 0.7', '}'],
  ],
];

const INLINE_MATH = [
  '$O(n \\log n)$',
  '$s_i = \\sum_j a_{ij}$',
  '$e^{i\\pi} + 1 = 0$',
  '$\\alpha = 0.05$',
  '$T(n) = 2T(n/2) + O(n)$',
  '$\\lVert x \\rVert_2$',
];

const DISPLAY_MATH = [
  '\\int_0^1 x^2\\,dx = \\frac{1}{3}',
  '\\mathbb{E}[X] = \\sum_{k=1}^{n} k \\cdot p_k',
  'f(x) = \\frac{1}{\\sigma\\sqrt{2\\pi}} e^{-\\frac{(x-\\mu)^2}{2\\sigma^2}}',
  '\\begin{aligned} a &= b + c \\\\ d &= e \\cdot f \\end{aligned}',
];

const TABLE_ROWS = [
  ['朴素实现', '1.2 s', '40 MB', '简单'],
  ['Sorted merge', '0.3 s', '42 MB', 'stable'],
  ['哈希分桶', '0.2 s', '95 MB', '内存较多'],
  ['Streaming', '0.4 s', '8 MB', 'low memory'],
  ['并行版本', '0.1 s', '60 MB', 'needs 4 cores'],
];

function sentence(random) {
  let text = random.next() < 0.55 ? random.pick(CHINESE) : random.pick(ENGLISH);
  const roll = random.next();
  if (roll < 0.15) text = text.replace(/[。.]$/, `，其中 ${random.pick(INLINE_MATH)}。`);
  else if (roll < 0.25) text = text.replace(/^(\S+)/, '**$1**');
  else if (roll < 0.32) text += ' See `config.yaml` for the defaults.';
  else if (roll < 0.36) text += ' 参考 [文档](https://example.com/docs)。';
  return text;
}

function paragraph(random) {
  const parts = [];
  const count = random.int(2, 5);
  for (let i = 0; i < count; i++) parts.push(sentence(random));
  return parts.join(' ');
}

function block(random) {
  const roll = random.next();
  if (roll < 0.12) return `## ${random.pick(HEADINGS)}`;
  if (roll < 0.4) return paragraph(random);
  if (roll < 0.52) {
    const items = [];
    const ordered = random.next() < 0.5;
    for (let i = 0; i < random.int(3, 5); i++)
      items.push(`${ordered ? `${i + 1}.` : '-'} ${sentence(random)}`);
    return items.join('\n');
  }
  if (roll < 0.68) {
    const [lang, lines] = random.pick(CODE);
    return ['```' + lang, ...lines, '```'].join('\n');
  }
  if (roll < 0.76) return `$$\n${random.pick(DISPLAY_MATH)}\n$$`;
  if (roll < 0.88) {
    const rows = [...TABLE_ROWS].sort(() => random.next() - 0.5).slice(0, random.int(2, 5));
    return [
      '| 方法 | Time | Memory | 备注 |',
      '|---|---:|---:|---|',
      ...rows.map((row) => `| ${row.join(' | ')} |`),
    ].join('\n');
  }
  return `> ${sentence(random)}`;
}

// A Markdown answer of exactly `length` UTF-16 code units (every character used is one unit, so
// a cut never splits a character).
export function markdownAnswer(seed, length) {
  const random = randomSource(seed);
  const blocks = [];
  let size = 0;
  while (size < length) {
    const next = block(random);
    blocks.push(next);
    size += next.length + 2;
  }
  return blocks.join('\n\n').slice(0, length);
}

// `text` cut into pieces of `size` characters, as a stream of tokens arrives.
export function pieces(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

const USER_MESSAGES = [
  '解释一下 TCP 慢启动，并给出一个简单的模拟。',
  'Compare three ways to deduplicate a 10 GB log file.',
  '帮我写一个带重试的 HTTP 客户端，并说明复杂度。',
  'What is the expected value of a geometric distribution? Show the derivation.',
  '用表格比较几种排序算法的时间和空间复杂度。',
  'Review this binary search and point out edge cases.',
  '如何设计一个支持撤销的文本编辑器？',
  'Summarise the trade-offs of write-ahead logging.',
];

const DOT_COLORS = ['#00d4aa', '#4ade80', '#fbbf24', '#f87171'];

function uuid(random) {
  const hex = () => Math.floor(random.next() * 16).toString(16);
  const part = (n) => Array.from({ length: n }, hex).join('');
  return `${part(8)}-${part(4)}-4${part(3)}-a${part(3)}-${part(12)}`;
}

// A finished answer as the sessions record stores it, with its speed dots (one per three
// estimated tokens, as the default setting draws them).
function storedResponse(random, llmId) {
  const content = markdownAnswer(random.int(1, 1e9), random.int(1500, 6000));
  const totalTokens = Math.round(content.length / 4);
  const avgTps = random.int(30, 140);
  const dots = [];
  for (let i = 0; i < Math.ceil(totalTokens / 3); i++) {
    const tps = Math.max(1, Math.round(avgTps * (0.6 + random.next() * 0.8)));
    dots.push({ color: DOT_COLORS[tps > 100 ? 0 : tps > 60 ? 1 : tps > 25 ? 2 : 3], tps });
  }
  const ttft = random.int(200, 1500);
  return {
    llmId,
    content,
    status: 'done',
    ttft,
    totalTime: ttft + Math.round((totalTokens / avgTps) * 1000),
    totalTokens,
    avgTps,
    currentTps: 0,
    speedDots: dots,
    tokenBuffer: 0,
  };
}

// The sessions of sessionHistory, oldest first, made one at a time (a history of any size is
// written out session by session): one to eight rounds each, each round answered by every model
// in `llmIds`, until the sessions' JSON text is about `bytes` bytes of UTF-8.
export function* sessionsOldestFirst(bytes, llmIds, seed = 7) {
  const random = randomSource(seed);
  let size = 0;
  let time = Date.UTC(2025, 0, 1);
  while (size < bytes) {
    const rounds = [];
    const createdAt = time;
    for (let i = random.int(1, 8); i > 0 && size < bytes; i--) {
      time += random.int(60_000, 3_600_000);
      const round = {
        id: uuid(random),
        userMessage: random.pick(USER_MESSAGES),
        timestamp: time,
        responses: llmIds.map((id) => storedResponse(random, id)),
      };
      size += Buffer.byteLength(JSON.stringify(round));
      rounds.push(round);
    }
    const first = rounds[0].userMessage;
    yield {
      id: uuid(random),
      title: first.length > 30 ? `${first.slice(0, 30)}…` : first,
      createdAt,
      updatedAt: time,
      rounds,
    };
    time += random.int(3_600_000, 86_400_000);
  }
}

// The saved fields of the sessions store holding those sessions newest first, the newest current
// (the page opens on it).
export function sessionHistory(bytes, llmIds, seed = 7) {
  const sessions = [...sessionsOldestFirst(bytes, llmIds, seed)].reverse();
  return { sessions, currentSessionId: sessions[0].id };
}
