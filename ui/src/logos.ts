// Which logo the page shows for an agent program or a model provider. The images are served
// beside the bundle under fixed names (written by ui/logos.mjs).
const AGENT: Record<string, string> = {
  claude: '/claude-symbol.svg',
  'zanu-claude': '/claude-symbol.svg',
  codex: '/openai.svg',
  gemini: '/gemini.svg',
  kiro: '/kiro.png',
  'kiro-cli': '/kiro.png',
  opencode: '/opencode.svg',
  zanu: '/assets/logos/zanu.svg',
  copilot: '/assets/logos/copilot.svg',
  cursor: '/assets/logos/cursor.svg',
};

export function agentLogo(agentType: string): string | null {
  return AGENT[(agentType || '').toLowerCase()] || null;
}

// Vendor marks by a word found in the provider's key, name or address; the protocol decides
// when nothing else does.
const VENDORS: [RegExp, string][] = [
  [/anthropic|claude/, 'anthropic'], [/openrouter/, 'openrouter'], [/azure/, 'azure'], [/openai|gpt/, 'openai'],
  [/gemini/, 'gemini'], [/google|vertex/, 'google'], [/deepseek/, 'deepseek'], [/mistral/, 'mistral'],
  [/meta|llama/, 'meta'], [/ollama/, 'ollama'], [/huggingface|hf\.co/, 'huggingface'], [/nvidia/, 'nvidia'],
  [/qwen|dashscope/, 'qwen'], [/aliyun|alibaba/, 'alibaba'], [/x\.ai|grok|xai/, 'xai'], [/perplexity/, 'perplexity'],
  [/minimax/, 'minimax'], [/moonshot/, 'moonshot'], [/kimi/, 'kimi'], [/baidu|qianfan/, 'baidu'],
  [/volces|bytedance|doubao|ark\./, 'bytedance'], [/cloudflare/, 'cloudflare'], [/vercel/, 'vercel'],
  [/zhipu|bigmodel|glm/, 'zhipu'], [/groq/, 'groq'],
];

export function vendorLogo(p: { key?: string; name?: string; url?: string; protocol?: string }): string | null {
  const text = [p.key, p.name, p.url].filter(Boolean).join(' ').toLowerCase();
  for (const [re, name] of VENDORS) if (re.test(text)) return `/assets/logos/ai/${name}.svg`;
  if (p.protocol === 'anthropic') return '/assets/logos/ai/anthropic.svg';
  if (p.protocol === 'openai') return '/assets/logos/ai/openai.svg';
  return null;
}
