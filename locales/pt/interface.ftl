not-found = 404
page-not-found = Página não encontrada.
search = Pesquisar
post = Publicar
messaging = Mensagens
profile = Perfil
language = Idioma
notifications = Notificações
settings = Configurações
language-description = Escolha o idioma da interface do aplicativo.
type-to-filter = Digite para filtrar…
no-languages-match = Nenhum idioma corresponde
language-switching = Carregando { $language }…
language-load-failed = Não foi possível carregar { $language }. Por enquanto, a página continua no idioma atual.
language-load-incomplete = Não foi possível carregar alguns textos desta página; eles podem aparecer em outro idioma.
language-load-retry = Tentar novamente
app-name = Meetwisp
home-title = Início
language-selector-title = Selecionar idioma
language-page-title = Idiomas
not-found-title = Página não encontrada
authentication = Autenticação
hobby-step-label = Hobby a associar à sua publicação
hobby-step-custom-placeholder = Hobby a adicionar
hobby-step-custom-error = Digite o nome de um hobby
hobby-step-custom-too-short = { $min ->
    [one] O nome do hobby deve ter pelo menos { $min } caractere
   *[other] O nome do hobby deve ter pelo menos { $min } caracteres
}
hobby-step-cancel = Cancelar
hobby-step-remove = Remover { $hobby }
hobby-step-search-placeholder = Digite para pesquisar hobbies...
hobby-step-nothing-found = Nada encontrado —
hobby-step-add-your-own = Adicione o seu
hobby-step-next = Próximo
describe-step-title-label = Título
describe-step-title-placeholder = ex.: Procuro companhia para trilhas
describe-step-title-error = Digite um título para a sua publicação
describe-step-title-too-short = { $min ->
    [one] O título deve ter pelo menos { $min } caractere
   *[other] O título deve ter pelo menos { $min } caracteres
}
describe-step-desc-label = Descrição
describe-step-desc-placeholder = Descreva o que você procura — horários, nível de experiência, o que torna isso divertido...
describe-step-desc-error = Escreva uma descrição
describe-step-desc-too-short = { $min ->
    [one] A descrição deve ter pelo menos { $min } caractere
   *[other] A descrição deve ter pelo menos { $min } caracteres
}
describe-step-previous = Anterior
describe-step-next = Próximo
location-step-map-stub = Mapa
location-step-click-to-place = Clique no mapa para colocar o marcador
location-step-description = Clique no mapa ou digite um endereço abaixo para definir ou alterar a localização
location-step-use-current = Usar a atual
location-step-input-placeholder = Digite um endereço
location-step-previous = Anterior
location-step-next = Próximo
location-step-position-unavailable = A posição do seu dispositivo não está disponível
location-step-zoom-in = Aproximar
location-step-zoom-out = Afastar
location-step-marker = Local escolhido
location-step-map-library = Uma biblioteca JavaScript para mapas interativos
image-step-drop-here = Solte a imagem aqui
image-step-drag-n-drop = Arraste e solte uma imagem ou clique para procurar
image-step-file-types = PNG, JPG ou WebP — máx. { $megabytes } MB
image-step-optional = Opcional: você pode publicar sem imagem
image-step-cropped-preview-alt = Pré-visualização recortada
image-step-crop-applied = Recorte aplicado
image-step-adjust-crop = Ajustar a área de recorte
image-step-remove-image = Remover a imagem
image-step-preview-alt = Pré-visualização
image-step-aspect-ratio = 16:9
image-step-instructions = Arraste para mover, use os cantos para redimensionar — proporção fixa de 16:9
image-step-crop-area = Área de corte
image-step-crop-keys = As setas movem a área; Shift com uma seta muda o tamanho
image-step-apply-crop = Aplicar recorte
image-step-previous = Anterior
image-step-submit = Enviar
image-step-login-and-submit = Entrar e enviar
image-step-submitting = Enviando...
image-step-file-type-refused = Só é possível usar imagens PNG, JPG ou WebP
image-step-file-too-large = Esta foto é grande demais para abrir aqui (mais de { $megabytes } MB): escolha uma foto menor ou uma captura de tela dela
image-step-file-unreadable = Não é possível ler este arquivo: escolha uma imagem PNG, JPG ou WebP
image-step-image-unencodable = Este navegador não consegue preparar a imagem para envio; envie sem imagem ou use outro navegador

error-try-again = Algo correu mal. Tente novamente daqui a pouco.
error-server-unreachable = Não foi possível contactar o servidor. Verifique a sua ligação e tente novamente.
error-draft-missing = O seu rascunho expirou ou não foi encontrado. Comece de novo a partir do primeiro passo.
error-draft-incomplete = Falta um passo da sua publicação. Preencha-o e envie novamente.
error-post-changed-elsewhere = Esta publicação foi alterada em outra janela. Recarregue-a para ver o que será publicado.
error-post-already-published = Esta publicação já foi publicada.
error-reload-post = Recarregar a publicação
error-go-to-step = Ir para o passo { $step }
error-point-without-place = Não se conhece nenhum lugar neste ponto. Escolha um lugar em terra firme ou pesquise um endereço.
error-image-unsupported = Esta imagem não pode ser usada. Escolha outra imagem PNG, JPG ou WebP.
error-choose-another-image = Escolher outra imagem
error-image-work-busy = O servidor está ocupado com outras fotos agora. Envie novamente daqui a pouco.
error-hobby-not-found = Este hobby já não está disponível. Pesquise novamente e escolha outro, ou adicione o seu.
error-hobby-choice-refused = Não foi possível guardar este hobby. Escolha-o novamente na pesquisa ou escreva o seu.
error-sign-in-needed = Inicie sessão para enviar a sua publicação.
error-sign-in-unavailable = O início de sessão não está disponível agora. Tente mais tarde.
error-sign-in-check-failed = Não foi possível verificar a sua sessão agora. Tente novamente.
error-hobby-search-failed = Agora não é possível pesquisar hobbies. Tente novamente daqui a pouco.
error-address-lookup-failed = Agora não é possível procurar endereços. Tente novamente daqui a pouco.

post-creation-step-1-title = Publique no meetwisp na sua região
post-creation-step-1-description = Escolha o hobby de que trata a sua publicação
post-creation-step-2-title = Descreva a sua publicação
post-creation-step-2-description = Dê um título à sua publicação e conte aos outros o que você procura
post-creation-step-3-title = Defina a localização
post-creation-step-3-description = Escolha onde você gostaria de se encontrar; a localização exata não é mostrada no site
post-creation-step-4-title = Adicione uma imagem
post-creation-step-4-description = Uma imagem destaca a sua publicação; você também pode publicar sem ela
post-creation-step-counter = Passo { $current } / { $total }
post-confirmation-title = Publicação enviada para revisão
post-confirmation-description = Enviaremos uma notificação assim que ela passar pela moderação e for publicada.
post-confirmation-pending-badge = Revisão pendente
post-confirmation-view-search = Ir para a pesquisa
post-confirmation-create-another = Criar outra publicação
post-confirmation-profile = Meu perfil

summary-hobby = Hobby
summary-title = Título
summary-description = Descrição
summary-location = Localização
summary-your-post-so-far = A sua publicação até agora
