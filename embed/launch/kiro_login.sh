if kiro-cli whoami 2>&1 | head -n 1 | grep -q '^Not logged in'; then
  while true; do
    echo "[zanu] Kiro CLI 需要登录："
    echo "  1) 免费版 (Builder ID / Google / Github)"
    echo "  2) 专业版 (Identity Center)"
    printf '请选择 [1/2]: '
    read -r _zanu_kiro_choice
    case "$_zanu_kiro_choice" in
      1) kiro-cli login --license free --use-device-flow && break ;;
      2) kiro-cli login --license pro --use-device-flow && break ;;
    esac
  done
  unset _zanu_kiro_choice
fi
