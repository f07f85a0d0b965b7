not-found = 404
page-not-found = Page not found.
search = Search
post = Post
messaging = Messaging
profile = Profile
language = Language
notifications = Notifications
settings = Settings
language-description = Choose the language for the app interface.
type-to-filter = Type to filter…
no-languages-match = No languages match
language-switching = Loading { $language }…
language-load-failed = { $language } could not be loaded. The page stays in its current language for now.
language-load-incomplete = Some texts of this page could not be loaded and may appear in another language.
language-load-retry = Try again
app-name = Meetwisp
home-title = Home
language-selector-title = Select language
language-page-title = Languages
not-found-title = Page Not Found
authentication = Authentication
hobby-step-label = Hobby to associate with your post
hobby-step-custom-placeholder = Hobby to add
hobby-step-custom-error = Please enter a hobby name
hobby-step-custom-too-short = { $min ->
    [one] Hobby name must be at least { $min } character
   *[other] Hobby name must be at least { $min } characters
}
hobby-step-cancel = Cancel
hobby-step-remove = Remove { $hobby }
hobby-step-search-placeholder = Type to search hobbies...
hobby-step-nothing-found = Nothing found —
hobby-step-add-your-own = Add your own
hobby-step-next = Next
describe-step-title-label = Title
describe-step-title-placeholder = e.g. Looking for a hiking buddy on weekends
describe-step-title-error = Please enter a title for your post
describe-step-title-too-short = { $min ->
    [one] Title must be at least { $min } character
   *[other] Title must be at least { $min } characters
}
describe-step-desc-label = Description
describe-step-desc-placeholder = Describe what you're looking for — timing, experience level, what makes this fun...
describe-step-desc-error = Please provide a description
describe-step-desc-too-short = { $min ->
    [one] Description must be at least { $min } character
   *[other] Description must be at least { $min } characters
}
describe-step-previous = Previous
describe-step-next = Next
location-step-map-stub = Map
location-step-click-to-place = Click on the map to place the marker
location-step-description = Click on the map or enter address below to set/change the location
location-step-use-current = Use current
location-step-input-placeholder = Enter address
location-step-previous = Previous
location-step-next = Next
location-step-position-unavailable = Your device's position is not available
location-step-zoom-in = Zoom in
location-step-zoom-out = Zoom out
location-step-marker = Chosen place
location-step-map-library = A JavaScript library for interactive maps
image-step-drop-here = Drop image here
image-step-drag-n-drop = Drag & drop an image or click to browse
image-step-file-types = PNG, JPG or WebP — max { $megabytes } MB
image-step-optional = Optional: you can publish without an image
image-step-cropped-preview-alt = Cropped preview
image-step-crop-applied = Crop applied
image-step-adjust-crop = Adjust crop area
image-step-remove-image = Remove image
image-step-preview-alt = Preview
image-step-aspect-ratio = 16:9
image-step-instructions = Drag to move, corners to resize — locked to 16:9
image-step-crop-area = Crop area
image-step-crop-keys = Arrow keys move the area; Shift with an arrow key resizes it
image-step-apply-crop = Apply crop
image-step-previous = Previous
image-step-submit = Submit
image-step-login-and-submit = Sign in and submit
image-step-submitting = Submitting...
image-step-file-type-refused = Only PNG, JPG or WebP images can be used
image-step-file-too-large = This photo is too large to open here (over { $megabytes } MB): choose a smaller photo or a screenshot of it
image-step-file-unreadable = This file cannot be read: choose a PNG, JPG or WebP image
image-step-image-unencodable = This browser cannot prepare the image for sending; submit without an image or use another browser

error-try-again = Something went wrong. Please try again in a moment.
error-server-unreachable = The server could not be reached. Check your connection and try again.
error-draft-missing = Your draft has expired or could not be found. Start again from the first step.
error-draft-incomplete = A step of your post is missing. Fill it in, then submit again.
error-post-changed-elsewhere = This post was changed in another window. Reload it to see what will be published.
error-post-already-published = This post has already been published.
error-reload-post = Reload the post
error-go-to-step = Go to step { $step }
error-point-without-place = No place is known at this point. Pick a place on land or search for an address.
error-image-unsupported = This image cannot be used. Choose another PNG, JPG or WebP image.
error-choose-another-image = Choose another image
error-image-work-busy = The server is busy with other photos right now. Please submit again in a moment.
error-hobby-not-found = This hobby is no longer available. Search again and pick another one, or add your own.
error-hobby-choice-refused = This hobby could not be stored. Pick it again from the search or type your own.
error-sign-in-needed = Sign in to submit your post.
error-sign-in-unavailable = Sign-in is unavailable right now. Please try again later.
error-sign-in-check-failed = Your sign-in could not be checked just now. Please try again.
error-hobby-search-failed = Hobbies cannot be searched right now. Please try again in a moment.
error-address-lookup-failed = Addresses cannot be looked up right now. Please try again in a moment.

post-creation-step-1-title = Add post to meetwisp in your area
post-creation-step-1-description = Choose the hobby your post is about
post-creation-step-2-title = Describe your post
post-creation-step-2-description = Give your post a title and tell others what you are looking for
post-creation-step-3-title = Set the location
post-creation-step-3-description = Choose where you would like to meet; the exact location is not shown on the site
post-creation-step-4-title = Add an image
post-creation-step-4-description = An image makes your post stand out; you can also publish without one
post-creation-step-counter = Step { $current } / { $total }
post-confirmation-title = Post submitted for review
post-confirmation-description = We'll send you a notification once it passes moderation and goes live.
post-confirmation-pending-badge = Pending review
post-confirmation-view-search = Go to search
post-confirmation-create-another = Create another post
post-confirmation-profile = My profile

summary-hobby = Hobby
summary-title = Title
summary-description = Description
summary-location = Location
summary-your-post-so-far = Your post so far
